/*
 * Sorts browser client errors by their kind, once into session loss or not and once into the names
 * used in logs.
 */
#include "engine/browser/session_errors.h"

#include "cdp/errors.h"

namespace tallyo::engine {

bool is_browser_session_error(const std::exception& error) {
    // The pointer form of the cast gives null for a foreign exception type instead of throwing, so
    // such errors count as no session loss.
    const auto* client_error = dynamic_cast<const cdp::Error*>(&error);
    return client_error != nullptr && client_error->is_session_loss();
}

std::string_view browser_error_type(const cdp::Error& error) {
    switch (error.kind()) {
        case cdp::ErrorKind::target_closed:
        case cdp::ErrorKind::browser_closed:
            return "ConnectionClosedError";
        case cdp::ErrorKind::timeout:
            return "TimeoutError";
        case cdp::ErrorKind::evaluation:
            return "EvaluationError";
        case cdp::ErrorKind::protocol:
            break;
    }
    return "Error";
}

}  // namespace tallyo::engine
