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

// A function made by `expression` in the main world, held by the protocol (under an object
// group of the tab's session, reachable from no global), as its remote object id. A throw is an
// EvaluationError; an expression that gives no function is an Error.
QCoro::Task<std::string> make_held_function(std::shared_ptr<Session> session, std::string expression,
                                            std::chrono::milliseconds timeout);

// The held function `object_id` called with `arg`, its JSON value as with evaluate_expression().
QCoro::Task<nlohmann::json> call_held_function(std::shared_ptr<Session> session, std::string object_id,
                                               nlohmann::json arg, std::chrono::milliseconds timeout);

// The held object is gone: its document, and with it the object group, was replaced.
bool is_lost_object(const Error& error);

// A navigation took an execution context away: before the call ("Cannot find context with
// specified id") or during it ("Execution context was destroyed.", or "Inspected target navigated
// or closed" for a call awaiting a promise). A closed tab answers so too; the retry then meets
// the closed session.
bool is_lost_context(const Error& error);

}  // namespace tallyo::cdp::detail
