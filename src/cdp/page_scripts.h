// The client's own page scripts (scripts/*.js, compiled in as Qt resources).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tallyo::cdp::detail {

// The text of scripts/<name>, for example "click_point.js". Throws cdp::Error for an unknown name.
const std::string& page_script(const std::string& name);

// A JSON value as the source of a script argument; text that is no valid UTF-8 is replaced
// rather than refused.
std::string argument_source(const nlohmann::json& value);

// The expression that calls `function_source` with already serialised argument expressions:
// "(source\n)(a, b)". A trailing semicolon of the source is dropped.
std::string call_expression(const std::string& function_source, const std::string& arguments);

}  // namespace tallyo::cdp::detail

namespace tallyo::cdp {

// `function_source` without the trailing blanks and semicolons that would stop it standing inside
// an expression (a call, a parenthesis).
std::string function_expression(const std::string& function_source);

}  // namespace tallyo::cdp
