// A transport for connection tests: records what the client sends and injects what the browser
// would answer, synchronously.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cdp/connection.h"
#include "cdp/transport.h"

namespace tallyo::cdp::test {

class FakeTransport : public Transport {
  public:
    void set_sink(TransportSink* sink) override { sink_ = sink; }
    void send(const std::string& text) override {
        if (open_) {
            sent.push_back(nlohmann::json::parse(text));
        }
    }
    void close() override { closed_by_client = true; }
    bool is_open() const override { return open_; }

    // Delivers one message from the "browser".
    void inject(const nlohmann::json& message) {
        const std::string text = message.dump();
        if (sink_ != nullptr) {
            sink_->on_transport_message(text);
        }
    }
    // Answers the command with this id (on its session, as Chrome does).
    void reply(std::int64_t id, const nlohmann::json& result) {
        nlohmann::json message{{"id", id}, {"result", result}};
        add_session_of(id, message);
        inject(message);
    }
    // Answers the command with this id by a protocol error.
    void reply_error(std::int64_t id, const std::string& message) {
        nlohmann::json answer{{"id", id}, {"error", {{"code", -32000}, {"message", message}}}};
        add_session_of(id, answer);
        inject(answer);
    }
    // Delivers raw text, JSON or not.
    void inject_text(const std::string& text) {
        if (sink_ != nullptr) {
            sink_->on_transport_message(text);
        }
    }
    // Sends an event, on a session when `session_id` is not empty.
    void event(const std::string& method, const nlohmann::json& params, const std::string& session_id = {}) {
        nlohmann::json message{{"method", method}, {"params", params}};
        if (!session_id.empty()) {
            message["sessionId"] = session_id;
        }
        inject(message);
    }
    // The browser side goes away.
    void drop(const std::string& reason) {
        open_ = false;
        if (sink_ != nullptr) {
            sink_->on_transport_closed(reason);
        }
    }

    std::vector<nlohmann::json> sent;
    bool closed_by_client = false;

  private:
    void add_session_of(std::int64_t id, nlohmann::json& message) const {
        for (const auto& command : sent) {
            if (command.value("id", std::int64_t{0}) == id && command.contains("sessionId")) {
                message["sessionId"] = command["sessionId"];
            }
        }
    }

    TransportSink* sink_ = nullptr;
    bool open_ = true;
};

// A connection over a fake transport, and the transport that plays the browser for it.
struct FakeConnection {
    FakeConnection() {
        auto owned = std::make_unique<FakeTransport>();
        transport = owned.get();
        connection = Connection::create(std::move(owned));
    }
    FakeTransport* transport;
    std::shared_ptr<Connection> connection;
};

}  // namespace tallyo::cdp::test
