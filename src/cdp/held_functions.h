// Functions made once per document in the tab's main world and held by the protocol: a later
// call sends only its argument, not the function's source.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <QCoro/QCoroTask>
#include <nlohmann/json.hpp>

namespace tallyo::cdp {
class Session;
}

namespace tallyo::cdp::detail {

// One per tab. Its owner tells it of every new main-frame document and keeps it alive while a
// call runs.
class HeldFunctions {
  public:
    explicit HeldFunctions(std::shared_ptr<Session> session) : session_(std::move(session)) {}

    // Calls the function `name` (made from `function_source` the first time in a document) with
    // `arg` in the main world, and gives its JSON value.
    QCoro::Task<nlohmann::json> call(std::string name, std::string function_source, nlohmann::json arg,
                                     std::chrono::milliseconds timeout);
    // A new document in the main frame: the functions belonged to the old one, which may live on
    // in the back-forward cache and would still answer.
    void document_replaced() {
        ++document_generation_;
        held_.clear();
    }

  private:
    std::shared_ptr<Session> session_;
    std::map<std::string, std::string> held_;  // name -> remote object id, in this document
    std::uint64_t document_generation_ = 0;    // main-frame documents seen so far
};

}  // namespace tallyo::cdp::detail
