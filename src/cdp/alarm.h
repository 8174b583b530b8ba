// One shared timer per thread for every deadline of the client: cheaper than a QTimer per call, and
// an alarm destroyed before it fires simply never fires.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

namespace tallyo::cdp::detail {

// Runs an action once after a delay on the Qt event loop unless destroyed first. Move-only.
class Alarm {
  public:
    Alarm() = default;
    // Arms the alarm; `action` runs on the event loop after `delay` (at once for a delay <= 0).
    Alarm(std::chrono::milliseconds delay, std::function<void()> action);
    Alarm(Alarm&& other) noexcept;
    Alarm& operator=(Alarm&& other) noexcept;
    Alarm(const Alarm&) = delete;
    Alarm& operator=(const Alarm&) = delete;
    ~Alarm();
    // Disarms the alarm; safe on a fired or empty one.
    void cancel() noexcept;

  private:
    using Clock = std::chrono::steady_clock;
    Clock::time_point when_{};
    std::uint64_t id_ = 0;
};

}  // namespace tallyo::cdp::detail
