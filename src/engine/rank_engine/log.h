// The engine's log: UTF-8 lines on standard output, each flushed at once because the desktop
// client reads them live. Nothing else in the engine writes to standard output.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace tallyo::engine {

// Writes one line (a line end is added).
void log_line(std::string_view line);

// fmt-formatted log line.
template <typename... Args>
void log_fmt(fmt::format_string<Args...> format, Args&&... args) {
    log_line(fmt::format(format, std::forward<Args>(args)...));
}

// Collects the lines written while it lives instead of (or besides) printing them; for tests.
class LogCapture {
  public:
    explicit LogCapture(bool also_print = false);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const std::vector<std::string>& lines() const { return lines_; }
    // True when some line contains `fragment`.
    bool contains(std::string_view fragment) const;
    void append(std::string_view line);
    // Called with every line as it is written (tests react to the run's progress with it).
    void set_listener(std::function<void(const std::string&)> listener) { listener_ = std::move(listener); }
    bool also_print() const { return also_print_; }

  private:
    std::vector<std::string> lines_;
    std::function<void(const std::string&)> listener_;
    bool also_print_;
    LogCapture* previous_;
};

}  // namespace tallyo::engine
