// A tab's mouse: clicks at a point and wheel turns, as the browser's own input events.
#pragma once

#include <chrono>
#include <memory>

#include <QCoro/QCoroTask>

namespace tallyo::cdp {
class Session;
}

namespace tallyo::cdp::detail {

// One per tab; its owner keeps it alive while an operation runs.
class PointerInput {
  public:
    explicit PointerInput(std::shared_ptr<Session> session) : session_(std::move(session)) {}

    // Moves to, presses and releases the left button at (x, y) of the viewport (CSS pixels).
    QCoro::Task<> click(double x, double y, std::chrono::milliseconds timeout);
    // Turns the wheel at the viewport's centre by (dx, dy) pixels (positive dy scrolls down).
    QCoro::Task<> wheel(double dx, double dy, std::chrono::milliseconds timeout);

  private:
    std::shared_ptr<Session> session_;
};

}  // namespace tallyo::cdp::detail
