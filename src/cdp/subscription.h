// Event subscriptions: a handle that unsubscribes on destruction, and the listener list behind it.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace tallyo::cdp {

// Keeps one event listener registered; destroying or resetting the handle removes it. Safe to
// outlive whatever it subscribed to. Move-only.
class Subscription {
  public:
    Subscription() = default;
    // Wraps the action that removes the listener.
    explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            reset();
            cancel_ = std::exchange(other.cancel_, nullptr);
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { reset(); }

    // Removes the listener now; later calls do nothing.
    void reset() noexcept {
        if (auto cancel = std::exchange(cancel_, nullptr)) {
            cancel();
        }
    }
    // True while the listener is registered through this handle.
    bool active() const noexcept { return cancel_ != nullptr; }

  private:
    std::function<void()> cancel_;
};

namespace detail {

// Reports a listener's exception without letting it reach the Qt event loop.
void report_listener_error(std::exception_ptr error) noexcept;

// A list of callbacks for one kind of event. Emitting copies the list first, so a listener may add
// or remove listeners (itself included); a listener removed during an emission is not called.
template <typename... Args>
class Listeners {
    struct Slot {
        std::function<void(const Args&...)> callback;
        bool active = true;
    };
    struct State {
        std::vector<std::pair<std::uint64_t, std::shared_ptr<Slot>>> entries;
        std::uint64_t next_id = 1;
    };

  public:
    Listeners() : state_(std::make_shared<State>()) {}
    Listeners(const Listeners&) = delete;
    Listeners& operator=(const Listeners&) = delete;

    // Registers a callback for as long as the returned handle lives.
    Subscription add(std::function<void(const Args&...)> callback) {
        const auto id = state_->next_id++;
        auto slot = std::make_shared<Slot>(Slot{std::move(callback)});
        state_->entries.emplace_back(id, slot);
        std::weak_ptr<State> weak = state_;
        return Subscription([weak, id] {
            if (auto state = weak.lock()) {
                auto& entries = state->entries;
                for (auto it = entries.begin(); it != entries.end(); ++it) {
                    if (it->first == id) {
                        it->second->active = false;
                        entries.erase(it);
                        break;
                    }
                }
            }
        });
    }

    // Calls every registered callback; an exception of one is reported and the rest still run.
    void notify(const Args&... args) const {
        if (state_->entries.empty()) {
            return;
        }
        std::vector<std::shared_ptr<Slot>> snapshot;
        snapshot.reserve(state_->entries.size());
        for (const auto& entry : state_->entries) {
            snapshot.push_back(entry.second);
        }
        for (const auto& slot : snapshot) {
            if (!slot->active) {
                continue;
            }
            try {
                slot->callback(args...);
            } catch (...) {
                report_listener_error(std::current_exception());
            }
        }
    }

    // True when nobody listens.
    bool empty() const { return state_->entries.empty(); }

  private:
    std::shared_ptr<State> state_;
};

}  // namespace detail
}  // namespace tallyo::cdp
