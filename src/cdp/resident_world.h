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

#include "cdp/pending.h"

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
    // the back-forward cache and would still answer. The new document's world is asked for at
    // once, so that its first call, usually well after the load began, need not wait for it.
    void document_replaced();

  private:
    // The current document's world, whose function registry may not be made yet.
    QCoro::Task<int> create(std::chrono::milliseconds timeout);
    // From the tab's next document on, `name` is installed as each document begins.
    QCoro::Task<> install_in_new_documents(const std::string& name, const std::string& function_source,
                                           std::chrono::milliseconds timeout);
    // `expression`'s value in `world`; nullopt when a navigation took that context away.
    QCoro::Task<std::optional<nlohmann::json>> evaluate_in(std::string expression,
                                                           std::chrono::milliseconds timeout, int world);

    std::shared_ptr<Session> session_;
    std::string main_frame_;
    std::optional<int> world_;  // execution context of the world
    // The world asked for as the current document began; taken by the first call that finds it
    // answered.
    std::optional<Pending<nlohmann::json>> early_world_;
    std::uint64_t document_generation_ = 0;   // main-frame documents seen so far
    std::set<std::string> in_new_documents_;  // functions each new document of the tab begins with
};

}  // namespace tallyo::cdp::detail
