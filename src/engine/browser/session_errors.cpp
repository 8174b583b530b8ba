#include "engine/browser/session_errors.h"

#include <algorithm>
#include <string>

#include "engine/browser/browser_session.h"

namespace tallyo::engine {

bool is_browser_session_error(std::string_view text) {
    // The markers are ASCII: folding A-Z byte by byte leaves UTF-8 elsewhere in the text intact.
    std::string lowered(text);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return std::any_of(
        SESSION_LOSS_MARKERS.begin(), SESSION_LOSS_MARKERS.end(),
        [&lowered](std::string_view marker) { return lowered.find(marker) != std::string::npos; });
}

bool is_browser_session_error(const std::exception& error) {
    if (dynamic_cast<const BrowserConnectError*>(&error) != nullptr) {
        return false;
    }
    return is_browser_session_error(std::string_view(error.what()));
}

}  // namespace tallyo::engine
