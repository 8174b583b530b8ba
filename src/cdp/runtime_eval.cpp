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
    if (!description.empty()) {
        return description.substr(0, description.find('\n'));
    }
    std::string text = details.value("text", std::string("script failed"));
    if (exception.contains("value")) {
        text += ": " + exception["value"].dump();
    }
    return text;
}

}  // namespace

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
    const auto details = result.find("exceptionDetails");
    if (details != result.end()) {
        throw EvaluationError(describe_exception(*details), operation);
    }
    const json remote = result.value("result", json::object());
    const auto value = remote.find("value");
    if (value != remote.end()) {
        co_return *value;
    }
    if (remote.value("unserializableValue", std::string()) == "-0") {
        co_return json(-0.0);
    }
    co_return json(nullptr);  // undefined, NaN, infinities, symbols, functions
}

bool is_lost_context(const Error& error) {
    const std::string& message = error.message();
    return message.find("Cannot find context") != std::string::npos ||
           message.find("context was destroyed") != std::string::npos;
}

}  // namespace tallyo::cdp::detail
