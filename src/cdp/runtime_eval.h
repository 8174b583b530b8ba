// Running an expression in a tab and reading its value back (Runtime.evaluate by value).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <QCoro/QCoroTask>
#include <nlohmann/json.hpp>

namespace tallyo::cdp {
class Error;
class Session;
}  // namespace tallyo::cdp

namespace tallyo::cdp::detail {

// `expression`'s JSON value (a returned promise awaited; undefined, NaN, functions give null), in
// the main world or in the execution context `context_id`. A throw is an EvaluationError with the
// page's own words.
QCoro::Task<nlohmann::json> evaluate_expression(std::shared_ptr<Session> session, std::string expression,
                                                std::chrono::milliseconds timeout,
                                                std::optional<int> context_id = std::nullopt);

// A navigation took an execution context away: before the call ("Cannot find context with
// specified id") or during it ("Execution context was destroyed.").
bool is_lost_context(const Error& error);

}  // namespace tallyo::cdp::detail
