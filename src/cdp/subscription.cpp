/*
 * Rethrows a stored exception to read its text for one warning line; the final catch takes types
 * not derived from std::exception, so none escapes.
 */
#include "cdp/subscription.h"

#include <stdexcept>

#include <QtGlobal>

namespace tallyo::cdp::detail {

void report_listener_error(std::exception_ptr error) noexcept {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& exception) {
        qWarning("cdp: an event listener threw: %s", exception.what());
    } catch (...) {
        qWarning("cdp: an event listener threw an unknown exception");
    }
}

}  // namespace tallyo::cdp::detail
