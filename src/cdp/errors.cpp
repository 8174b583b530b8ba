/*
 * Builds the texts of the client's exceptions, putting the method in front and an optional detail
 * in brackets behind. The two factories pair each session-loss marker text with its kind, so the
 * two cannot disagree.
 */
#include "cdp/errors.h"

#include <utility>

namespace tallyo::cdp {
namespace {

std::string compose(const std::string& message, const std::string& method) {
    return method.empty() ? message : method + ": " + message;
}

std::string with_detail(std::string text, const std::string& detail) {
    if (!detail.empty()) {
        text += " (" + detail + ")";
    }
    return text;
}

}  // namespace

// The base class is initialised first, so compose() reads both strings before they are moved into
// the members. Method "Page.navigate" and message "Target closed" give "Page.navigate: Target
// closed".
Error::Error(std::string message, std::string method, ErrorKind kind)
    : std::runtime_error(compose(message, method)),
      message_(std::move(message)),
      method_(std::move(method)),
      kind_(kind) {}

ConnectionClosedError ConnectionClosedError::target_closed(std::string method, std::string detail) {
    return ConnectionClosedError(with_detail("Target closed", detail), std::move(method),
                                 ErrorKind::target_closed);
}

ConnectionClosedError ConnectionClosedError::browser_closed(std::string method, std::string detail) {
    return ConnectionClosedError(with_detail("Connection closed: Browser has been closed", detail),
                                 std::move(method), ErrorKind::browser_closed);
}

}  // namespace tallyo::cdp
