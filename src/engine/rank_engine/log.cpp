/*
 * Sends each log line to the innermost living LogCapture first, then to standard output unless
 * that capture keeps it to itself. Captures nest through one global pointer, so they must be
 * destroyed in reverse order of their creation.
 */
#include "engine/rank_engine/log.h"

#include <cstdio>

namespace tallyo::engine {
namespace {

LogCapture* g_capture = nullptr;

}  // namespace

void log_line(std::string_view line) {
    if (g_capture != nullptr) {
        g_capture->append(line);
        if (!g_capture->also_print()) {
            return;
        }
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

LogCapture::LogCapture(bool also_print) : also_print_(also_print), previous_(g_capture) {
    g_capture = this;
}

LogCapture::~LogCapture() {
    g_capture = previous_;
}

void LogCapture::append(std::string_view line) {
    lines_.emplace_back(line);
    if (listener_) {
        // The listener gets the stored copy, which has already been added to lines().
        listener_(lines_.back());
    }
}

bool LogCapture::contains(std::string_view fragment) const {
    for (const std::string& line : lines_) {
        if (line.find(fragment) != std::string::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace tallyo::engine
