// Small text helpers shared by the engine (UTF-8 std::string throughout).
#pragma once

#include <string>
#include <string_view>

namespace tallyo::engine {

// The text without leading and trailing white space (Unicode white space included).
std::string trim(std::string_view text);

// The first `count` characters (Unicode code points) of UTF-8 text.
std::string cut_text(std::string_view text, size_t count);

// Replaces every run of line breaks and control characters (C0, DEL, C1, the Unicode line and
// paragraph separators) with one blank. Cell text goes into output lines that the desktop client
// parses line by line, and into the search query. True when anything was replaced.
bool replace_control_characters(std::string& text);

}  // namespace tallyo::engine
