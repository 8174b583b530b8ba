// The tab's resident isolated world: page scripts that stay defined per document, out of reach
// of the page's own scripts.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <QCoro/QCoroTask>
#include <nlohmann/json.hpp>

namespace tallyo::cdp {
class Session;
}

namespace tallyo::cdp::detail {

// One per tab. Its owner tells it of every new main-frame document and keeps it alive while a
// call runs.
class ResidentWorld {
  public:
    ResidentWorld(std::shared_ptr<Session> session, std::string main_frame)
        : session_(std::move(session)), main_frame_(std::move(main_frame)) {}

    // Calls the function `name` (compiled from `function_source` the first time in a document)
    // with `arg` in the world, and gives its JSON value.
    QCoro::Task<nlohmann::json> call(std::string name, std::string function_source, nlohmann::json arg,
                                     std::chrono::milliseconds timeout);
    // A new document in the main frame: the world belonged to the old one, which may live on in
    // the back-forward cache and would still answer.
    void document_replaced() {
        ++document_generation_;
        world_.reset();
    }

  private:
    // A fresh world, still without its function registry.
    QCoro::Task<int> create(std::chrono::milliseconds timeout);
    // From the tab's next document on, `name` is installed as each document begins.
    QCoro::Task<> install_in_new_documents(const std::string& name, const std::string& function_source,
                                           std::chrono::milliseconds timeout);
    // `expression`'s value in `world`; nullopt when a navigation took that context away.
    QCoro::Task<std::optional<nlohmann::json>> evaluate_in(std::string expression,
                                                           std::chrono::milliseconds timeout, int world);

    std::shared_ptr<Session> session_;
    std::string main_frame_;
    std::optional<int> world_;                // execution context of the world
    std::uint64_t document_generation_ = 0;   // main-frame documents seen so far
    std::set<std::string> in_new_documents_;  // functions each new document of the tab begins with
};

}  // namespace tallyo::cdp::detail
