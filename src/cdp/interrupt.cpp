/*
 * Repeats a user's check on an alarm and hands the first exception it throws to an abort callback.
 * The poll owns the shared state and the state owns its alarm. Each tick arms the next only when
 * the check returned normally, so an abort ends the chain.
 */
#include "cdp/interrupt.h"

#include <utility>

#include "cdp/alarm.h"

namespace tallyo::cdp::detail {

struct InterruptPoll::State : std::enable_shared_from_this<InterruptPoll::State> {
    InterruptCheck check;
    std::function<void(std::exception_ptr)> abort;
    Alarm alarm;

    void arm() {
        std::weak_ptr<State> weak = weak_from_this();
        alarm = Alarm(kInterruptPoll, [weak] {
            if (const auto state = weak.lock()) {
                state->tick();
            }
        });
    }

    void tick() {
        // The check or the abort may destroy the InterruptPoll; this reference keeps the state
        // alive until the tick returns.
        auto self = shared_from_this();
        if (const std::exception_ptr error = run_interrupt_check(check)) {
            abort(error);
            return;
        }
        arm();
    }
};

InterruptPoll::InterruptPoll(InterruptCheck check, std::function<void(std::exception_ptr)> abort) {
    if (!check) {
        return;
    }
    state_ = std::make_shared<State>();
    state_->check = std::move(check);
    state_->abort = std::move(abort);
    // Armed only now because weak_from_this() gives an empty pointer until a shared_ptr owns the
    // state.
    state_->arm();
}

InterruptPoll::~InterruptPoll() = default;

std::exception_ptr run_interrupt_check(const InterruptCheck& check) noexcept {
    if (!check) {
        return nullptr;
    }
    try {
        check();
    } catch (...) {
        // Not swallowed: the caller hands this very exception to the aborted waits.
        return std::current_exception();
    }
    return nullptr;
}

}  // namespace tallyo::cdp::detail
