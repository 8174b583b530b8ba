// UTF-8 text to std::filesystem::path and back, the same on every system: char8_t text is UTF-8 by
// definition, so the path converts it to the system's own encoding (wide on Windows).
#include "platform/platform.h"

namespace tallyo::platform {

std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace tallyo::platform
