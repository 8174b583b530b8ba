// Small text helpers of the desktop client (UTF-8 std::string throughout).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tallyo::client {

// The text without leading and trailing white space (Unicode white space included).
std::string trim(std::string_view text);
// The text with every white-space character removed.
std::string remove_blanks(std::string_view text);
// A path as UTF-8 text, the form it takes in JSON files and messages.
std::string path_to_utf8(const std::filesystem::path& path);
// A path from UTF-8 text.
std::filesystem::path utf8_to_path(std::string_view text);

}  // namespace tallyo::client
