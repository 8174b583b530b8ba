/*
 * Finds the test folders through environment variables, read again at each call. An unset or empty
 * variable throws with its name, so that a test does not go on with a path that leads nowhere.
 */
#include "support/test_paths.h"

#include <cstdlib>
#include <stdexcept>

namespace tallyo::test {
namespace {

std::filesystem::path from_environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        throw std::runtime_error(std::string(name) + " is not set; run the tests through ctest");
    }
    return value;
}

}  // namespace

std::filesystem::path source_dir() {
    return from_environment("TALLYO_SOURCE_DIR");
}
std::filesystem::path binary_dir() {
    return from_environment("TALLYO_BINARY_DIR");
}
std::filesystem::path fixture(const std::filesystem::path& relative) {
    return source_dir() / "tests" / "fixtures" / relative;
}

}  // namespace tallyo::test
