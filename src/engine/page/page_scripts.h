// The results-page scripts compiled into the program, ready to evaluate.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tallyo::engine {

// The text of the script resource `path` (for example ":/scripts/card_rules.js"); empty when
// there is no such resource.
const std::string& script_resource(std::string_view path);

// A card reader (`name` without folder and extension, e.g. "collect_candidates") wrapped
// together with the shared card rules into one function expression of one argument, which
// gives the reader's value as JSON text (read it with card_reader_value()).
const std::string& card_reader_script(std::string_view name);

// The value of a card reader's evaluation: the JSON text parsed; null when it is no JSON text.
nlohmann::json card_reader_value(const nlohmann::json& evaluated);

}  // namespace tallyo::engine
