// A single-assignment result that one coroutine awaits: the completion of a DevTools call, a
// navigation, a loading-finished notice. Whoever settles it resumes the waiter at once, in order.
#pragma once

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace tallyo::cdp::detail {

// The value of a Pending that carries no value.
using Done = std::monostate;

// A shared handle on one future outcome. Copies share the state; the first settle wins and later
// ones are ignored. Awaiting gives the value or rethrows the error.
template <typename T>
class Pending {
    struct State {
        std::optional<T> value;
        std::exception_ptr error;
        std::coroutine_handle<> waiter;
        bool settled() const { return value.has_value() || error != nullptr; }
    };

  public:
    Pending() : state_(std::make_shared<State>()) {}

    // True once a value or an error is in.
    bool settled() const { return state_->settled(); }

    // Settles with a value and resumes the waiter (inside this call).
    void resolve(T value) const {
        if (state_->settled()) {
            return;
        }
        state_->value.emplace(std::move(value));
        wake();
    }

    // Settles with an error and resumes the waiter (inside this call).
    void reject(std::exception_ptr error) const {
        if (state_->settled()) {
            return;
        }
        state_->error = std::move(error);
        wake();
    }

    // Convenience for reject(std::make_exception_ptr(error)).
    template <typename E>
    void fail(E error) const {
        reject(std::make_exception_ptr(std::move(error)));
    }

    // What co_await uses. Destroying a suspended awaiter (its coroutine frame died) forgets the
    // waiter so that a later settle resumes nothing.
    class Awaiter {
      public:
        explicit Awaiter(std::shared_ptr<State> state) : state_(std::move(state)) {}
        Awaiter(Awaiter&& other) noexcept : state_(std::move(other.state_)) {}
        Awaiter(const Awaiter&) = delete;
        Awaiter& operator=(const Awaiter&) = delete;
        Awaiter& operator=(Awaiter&&) = delete;
        ~Awaiter() {
            if (state_ != nullptr) {
                state_->waiter = {};
            }
        }
        bool await_ready() const noexcept { return state_->settled(); }
        void await_suspend(std::coroutine_handle<> waiter) noexcept { state_->waiter = waiter; }
        T await_resume() {
            state_->waiter = {};
            if (state_->error != nullptr) {
                std::rethrow_exception(state_->error);
            }
            return std::move(*state_->value);
        }

      private:
        std::shared_ptr<State> state_;
    };

    Awaiter operator co_await() const { return Awaiter(state_); }

  private:
    void wake() const {
        // Keep the state alive across the resumption: the resumed coroutine may drop every
        // other handle.
        auto state = state_;
        if (auto waiter = std::exchange(state->waiter, {})) {
            waiter.resume();
        }
    }

    std::shared_ptr<State> state_;
};

}  // namespace tallyo::cdp::detail
