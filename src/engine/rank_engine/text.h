// Small text helpers shared by the engine (UTF-8 std::string throughout).
#pragma once

#include <string>
#include <string_view>

namespace tallyo::engine {

// The text without leading and trailing white space (Unicode white space included).
std::string trim(std::string_view text);

}  // namespace tallyo::engine

namespace tallyo::engine {

// The first `count` characters (Unicode code points) of UTF-8 text.
std::string cut_text(std::string_view text, size_t count);

}  // namespace tallyo::engine
