/*
 * Runs script in a tab through Session::send and turns the protocol's answer into a JSON value or
 * an exception. Code can be evaluated once, or made into a held function whose object id is then
 * passed to later calls. Both ways of getting a value end in value_of, so they treat exceptions
 * and values without a JSON form alike. The two predicates at the end sort failures by message, so
 * that a caller can tell a vanished document from other errors.
 */
#include "cdp/runtime_eval.h"

#include "cdp/errors.h"
#include "cdp/session.h"

namespace tallyo::cdp::detail {
namespace {

using nlohmann::json;

// The page's own words for an exception: the first line of its description ("Error: boom"),
// else the protocol's text with the thrown value.
std::string describe_exception(const json& details) {
    const json exception = details.value("exception", json::object());
    const std::string description = exception.value("description", std::string());
    // "Error: boom\n    at f" gives "Error: boom"; a description without a line break is kept
    // whole.
    if (!description.empty()) {
        return description.substr(0, description.find('\n'));
    }
    std::string text = details.value("text", std::string("script failed"));
    // A thrown string has no description, so it ends up here: with the text "Uncaught", throwing
    // "boom" gives Uncaught: "boom", the quotes coming from dump().
    if (exception.contains("value")) {
        text += ": " + exception["value"].dump();
    }
    return text;
}

// The JSON value of a by-value result, or the page's exception.
json value_of(const json& result, const std::string& operation) {
    // This comes before the result is read, because an answer about a throw also carries a result
    // object, which must not pass for the value.
    const auto details = result.find("exceptionDetails");
    if (details != result.end()) {
        throw EvaluationError(describe_exception(*details), operation);
    }
    const json remote = result.value("result", json::object());
    const auto value = remote.find("value");
    if (value != remote.end()) {
        return *value;
    }
    // Negative zero comes without a value field, yet a JSON float can hold it, so it is restored
    // here instead of becoming null.
    if (remote.value("unserializableValue", std::string()) == "-0") {
        return json(-0.0);
    }
    return json(nullptr);  // undefined, NaN, infinities, symbols, functions
}

}  // namespace

QCoro::Task<std::string> make_held_function(std::shared_ptr<Session> session, std::string expression,
                                            std::chrono::milliseconds timeout) {
    const std::string operation = "Runtime.evaluate";
    json params = json::object();
    // Without returnByValue the browser answers with a handle on the function instead of a copy.
    // Promises are not awaited here, so an expression that gives one fails the type check below.
    params["expression"] = std::move(expression);
    params["objectGroup"] = "tallyo-held";
    const json result = co_await session->send(operation, std::move(params), timeout);
    const auto details = result.find("exceptionDetails");
    if (details != result.end()) {
        throw EvaluationError(describe_exception(*details), operation);
    }
    const json remote = result.value("result", json::object());
    // The contains() test must come before the lookup: operator[] on a const json object requires
    // the key to exist.
    if (remote.value("type", std::string()) != "function" || !remote.contains("objectId") ||
        !remote["objectId"].is_string()) {
        throw Error("the held source gives no function", operation);
    }
    co_return remote["objectId"].get<std::string>();
}

QCoro::Task<json> call_held_function(std::shared_ptr<Session> session, std::string object_id, json arg,
                                     std::chrono::milliseconds timeout) {
    const std::string operation = "Runtime.callFunctionOn";
    json params = json::object();
    // A direct call: nothing of the page's (Function.prototype.call and the like) is looked up.
    params["functionDeclaration"] = "function (arg) { return this(arg); }";
    params["objectId"] = std::move(object_id);
    json argument = json::object();
    argument["value"] = std::move(arg);
    json arguments = json::array();
    arguments.push_back(std::move(argument));
    params["arguments"] = std::move(arguments);
    params["returnByValue"] = true;
    params["awaitPromise"] = true;
    const json result = co_await session->send(operation, std::move(params), timeout);
    co_return value_of(result, operation);
}

bool is_lost_object(const Error& error) {
    return error.message().find("Could not find object with given id") != std::string::npos ||
           is_lost_context(error);
}

QCoro::Task<json> evaluate_expression(std::shared_ptr<Session> session, std::string expression,
                                      std::chrono::milliseconds timeout, std::optional<int> context_id) {
    const std::string operation = "Runtime.evaluate";
    json params = json::object();
    params["expression"] = std::move(expression);
    params["returnByValue"] = true;
    params["awaitPromise"] = true;
    if (context_id) {
        params["contextId"] = *context_id;
    }
    const json result = co_await session->send(operation, std::move(params), timeout);
    co_return value_of(result, operation);
}

// Only the text is compared, so a page's own exception with the same words would match as well.
// ResidentWorld::evaluate_in therefore rethrows EvaluationError before it asks.
bool is_lost_context(const Error& error) {
    const std::string& message = error.message();
    return message.find("Cannot find context") != std::string::npos ||
           message.find("context was destroyed") != std::string::npos ||
           message.find("Inspected target navigated or closed") != std::string::npos;
}

}  // namespace tallyo::cdp::detail
