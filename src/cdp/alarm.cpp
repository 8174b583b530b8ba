#include "cdp/alarm.h"

#include <map>

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

namespace tallyo::cdp::detail {
namespace {

using Clock = std::chrono::steady_clock;
using Key = std::pair<Clock::time_point, std::uint64_t>;

// The per-thread queue of armed alarms, ordered by due time, driven by one precise QTimer.
class AlarmQueue : public QObject {
  public:
    AlarmQueue() {
        timer_.setSingleShot(true);
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { fire(); });
    }

    static AlarmQueue& instance() {
        // Parented to the application so that it dies with the event loop it runs on; a new
        // application (one per test program, in practice) gets a new queue.
        thread_local QPointer<AlarmQueue> queue;
        if (queue.isNull()) {
            queue = new AlarmQueue();
            if (QCoreApplication::instance() != nullptr) {
                queue->setParent(QCoreApplication::instance());
            }
        }
        return *queue;
    }

    void add(const Key& key, std::function<void()> action) {
        const bool earliest = entries_.empty() || key < entries_.begin()->first;
        entries_.emplace(key, std::move(action));
        if (earliest) {
            rearm();
        }
    }

    void remove(const Key& key) {
        // The timer is left running: a spurious wake-up is cheaper than re-arming on every reply.
        entries_.erase(key);
    }

  private:
    void fire() {
        const auto now = Clock::now();
        while (!entries_.empty() && entries_.begin()->first.first <= now) {
            auto node = entries_.extract(entries_.begin());
            // The action may resume a coroutine that arms or cancels other alarms; the node is
            // already out of the map, so that is safe.
            node.mapped()();
        }
        rearm();
    }

    void rearm() {
        if (entries_.empty()) {
            timer_.stop();
            return;
        }
        const auto wait = entries_.begin()->first.first - Clock::now();
        const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(wait);
        timer_.start(std::max<std::chrono::milliseconds::rep>(0, wait_ms.count()));
    }

    std::map<Key, std::function<void()>> entries_;
    QTimer timer_;
};

std::uint64_t next_alarm_id() {
    thread_local std::uint64_t next = 0;
    return ++next;
}

}  // namespace

Alarm::Alarm(std::chrono::milliseconds delay, std::function<void()> action)
    : when_(Clock::now() + delay), id_(next_alarm_id()) {
    AlarmQueue::instance().add({when_, id_}, std::move(action));
}

Alarm::Alarm(Alarm&& other) noexcept : when_(other.when_), id_(std::exchange(other.id_, 0)) {}

Alarm& Alarm::operator=(Alarm&& other) noexcept {
    if (this != &other) {
        cancel();
        when_ = other.when_;
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

Alarm::~Alarm() {
    cancel();
}

void Alarm::cancel() noexcept {
    if (id_ != 0) {
        AlarmQueue::instance().remove({when_, std::exchange(id_, 0)});
    }
}

}  // namespace tallyo::cdp::detail
