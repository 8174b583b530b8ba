// A way for the client's user to abort the client's waits: a callable that throws (a stop request,
// say). Every wait of the client calls it at least every kInterruptPoll and ends with whatever it
// throws, unchanged.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>

namespace tallyo::cdp {

// Returns normally to let the waits go on; throws to abort them.
using InterruptCheck = std::function<void()>;

// How often a wait asks the check.
inline constexpr std::chrono::milliseconds kInterruptPoll{200};

namespace detail {

// Asks `check` every kInterruptPoll until destroyed; the first exception goes to `abort` and ends
// the polling. Nothing happens without a check. Move-only.
class InterruptPoll {
  public:
    InterruptPoll() = default;
    InterruptPoll(InterruptCheck check, std::function<void(std::exception_ptr)> abort);
    InterruptPoll(InterruptPoll&&) noexcept = default;
    InterruptPoll& operator=(InterruptPoll&&) noexcept = default;
    ~InterruptPoll();

  private:
    struct State;
    std::shared_ptr<State> state_;
};

// Runs `check` and gives what it threw, or nullptr.
std::exception_ptr run_interrupt_check(const InterruptCheck& check) noexcept;

}  // namespace detail
}  // namespace tallyo::cdp
