/*
 * Keeps the calls that await a reply and lets each one go once: by its reply, by a failure its
 * owner reports, by release to the owner, or by running out of time. Each of these paths takes the
 * entry out of the map first, so a second ending for the same id finds nothing and has no effect.
 * Protocol errors become exceptions here, with a vanished tab told apart from an ordinary refusal.
 */
#include "cdp/call_table.h"

#include "cdp/errors.h"

namespace tallyo::cdp::detail {
namespace {

using nlohmann::json;

// Chrome's answer to a command on a session or target it no longer knows: the tab went away.
bool means_target_gone(const std::string& message) {
    return message.find("Session with given id not found") != std::string::npos ||
           message.find("No session with given id") != std::string::npos ||
           message.find("No target with given id") != std::string::npos;
}

// The optional `data` text is added in brackets before the check, so a marker in either part
// counts. For example, message "No target with given id" with data "x" gives "No target with given
// id (x)" and a target_closed error.
std::exception_ptr protocol_error(const std::string& method, const json& error) {
    std::string message = error.is_object() ? error.value("message", std::string("unknown protocol error"))
                                            : std::string("unknown protocol error");
    if (error.is_object() && error.contains("data") && error["data"].is_string()) {
        message += " (" + error["data"].get<std::string>() + ")";
    }
    if (means_target_gone(message)) {
        return std::make_exception_ptr(ConnectionClosedError::target_closed(method, message));
    }
    return std::make_exception_ptr(Error(std::move(message), method));
}

}  // namespace

Pending<json> CallTable::add(std::int64_t id, std::string method, std::chrono::milliseconds timeout) {
    // The table keeps one copy to settle and the caller awaits the other. The alarm lives in the
    // entry and goes with it.
    Pending<json> completion;
    Alarm deadline(timeout, [this, id] { expire(id); });
    calls_.emplace(id, Call{std::move(method), timeout, completion, std::move(deadline)});
    return completion;
}

bool CallTable::settle(std::int64_t id, const json& message) {
    const auto it = calls_.find(id);
    if (it == calls_.end()) {
        return false;
    }
    Call call = std::move(it->second);
    calls_.erase(it);
    call.deadline.cancel();
    const auto error = message.find("error");
    if (error != message.end()) {
        call.completion.reject(protocol_error(call.method, *error));
        return true;
    }
    const auto result = message.find("result");
    // A reply with neither field still succeeds, with an empty object.
    call.completion.resolve(result != message.end() ? *result : json::object());
    return true;
}

bool CallTable::fail(std::int64_t id,
                     const std::function<std::exception_ptr(const std::string& method)>& error_for) {
    const auto it = calls_.find(id);
    if (it == calls_.end()) {
        return false;
    }
    Call call = std::move(it->second);
    calls_.erase(it);
    call.deadline.cancel();
    call.completion.reject(error_for(call.method));
    return true;
}

void CallTable::fail_all(const std::function<std::exception_ptr(const std::string& method)>& error_for) {
    for (auto& [method, completion] : release()) {
        completion.reject(error_for(method));
    }
}

// Deadlines are cancelled here, so whoever takes the pairs must settle each completion or its
// waiter gets no answer. The pairs come in map order, not by id.
std::vector<std::pair<std::string, Pending<json>>> CallTable::release() {
    std::vector<std::pair<std::string, Pending<json>>> calls;
    calls.reserve(calls_.size());
    for (auto& [id, call] : calls_) {
        call.deadline.cancel();
        calls.emplace_back(std::move(call.method), call.completion);
    }
    calls_.clear();
    return calls;
}

void CallTable::expire(std::int64_t id) {
    const auto it = calls_.find(id);
    if (it == calls_.end()) {
        return;
    }
    Call call = std::move(it->second);
    calls_.erase(it);
    // The alarm that runs this is already out of the queue; destroying it is a no-op.
    call.completion.reject(std::make_exception_ptr(
        TimeoutError("no reply within " + std::to_string(call.timeout.count()) + " ms", call.method)));
}

}  // namespace tallyo::cdp::detail
