// Where tests find the source tree, their fixtures and the built programs.
#pragma once

#include <filesystem>

namespace tallyo::test {

// The repository's root folder (CTest passes it in TALLYO_SOURCE_DIR).
std::filesystem::path source_dir();
// The build folder (TALLYO_BINARY_DIR).
std::filesystem::path binary_dir();
// A file under tests/fixtures/.
std::filesystem::path fixture(const std::filesystem::path& relative);

}  // namespace tallyo::test
