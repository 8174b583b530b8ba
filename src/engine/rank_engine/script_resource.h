// The page scripts compiled into the program as Qt resources, read once and kept.
#pragma once

#include <string>
#include <string_view>

namespace tallyo::engine {

// The text of the script resource `path` (for example ":/scripts/card_rules.js"); empty when
// there is no such resource. The reference stays valid for the whole program.
const std::string& script_resource(std::string_view path);

}  // namespace tallyo::engine
