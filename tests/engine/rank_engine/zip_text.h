// Reads one member of a zip archive as text, for tests that look inside written workbooks.
#pragma once

#include <filesystem>
#include <string>

namespace tallyo::test {

// The member's bytes, or an empty text when the archive or the member is missing.
std::string zip_member_text(const std::filesystem::path& archive, const std::string& member);

}  // namespace tallyo::test
