/*
 * Lets a run be ended from outside by a stop file or an interrupt flag, both of which
 * check_stop_requested turns into exceptions. interruptible_sleep makes that check before each
 * slice, so a stop unwinds the waiting coroutine. WaitTotalBooking reads the same engine clock and
 * books its time in its destructor, which also runs during that unwinding.
 */
#include "engine/rank_engine/run_control.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "engine/rank_engine/clock.h"
#include "engine/rank_engine/errors.h"
#include "engine/rank_engine/settings.h"

namespace tallyo::engine {

void reset_stop_request() {
    std::error_code ignored;
    std::filesystem::remove(settings().STOP_REQUEST_FILE, ignored);
}

bool stop_requested() {
    const std::filesystem::path& path = settings().STOP_REQUEST_FILE;
    if (path.empty()) {
        return false;
    }
    std::error_code error;
    const bool exists = std::filesystem::exists(path, error);
    return exists && !error;
}

namespace {

// This is the type that a signal handler may portably write. Nothing here sets it back to 0, so
// later checks throw again.
volatile std::sig_atomic_t g_keyboard_interrupt = 0;

}  // namespace

void request_keyboard_interrupt() noexcept {
    g_keyboard_interrupt = 1;
}

void check_stop_requested() {
    if (g_keyboard_interrupt != 0) {
        throw KeyboardInterrupt();
    }
    if (stop_requested()) {
        throw GracefulStopRequested("사용자 작업 중지 요청");
    }
}

QCoro::Task<double> interruptible_sleep(double seconds, double slice) {
    double remaining = std::max(0.0, std::isfinite(seconds) ? seconds : 0.0);
    const double slice_length = std::max(0.05, std::isfinite(slice) ? slice : 0.25);
    // A float remainder such as 5e-17 after subtracting slices is no time left.
    constexpr double NO_TIME_LEFT = 1e-9;
    Clock& clock = engine_clock();
    const double started_at = clock.monotonic();
    // A wait of 0.6 s with the default slice sleeps 0.25, 0.25 and 0.1 s. The countdown uses
    // planned steps, so the clock is read again afterwards for the time really spent.
    while (remaining > NO_TIME_LEFT) {
        check_stop_requested();
        const double step = std::min(remaining, slice_length);
        co_await clock.sleep(step);
        remaining -= step;
    }
    const double waited = std::max(0.0, clock.monotonic() - started_at);
    co_return waited;
}

WaitTotalBooking::WaitTotalBooking(double& total) : total_(total), started_at_(engine_clock().monotonic()) {}

WaitTotalBooking::~WaitTotalBooking() {
    total_ += elapsed();
}

double WaitTotalBooking::elapsed() const {
    return std::max(0.0, engine_clock().monotonic() - started_at_);
}

namespace detail {

std::string format_elapsed_summary(double seconds) {
    // Rounding comes before the split into units, so 59.6 becomes one minute and 0 seconds, not 60
    // seconds.
    const double rounded = std::nearbyint(std::isfinite(seconds) ? seconds : 0.0);  // half to even
    const long long total = std::max(0LL, static_cast<long long>(rounded));
    const long long hours = total / 3600;
    const long long minutes = (total % 3600) / 60;
    const long long secs = total % 60;
    if (hours > 0) {
        return fmt::format("{}시간 {}분 {}초", hours, minutes, secs);
    }
    if (minutes > 0) {
        return fmt::format("{}분 {}초", minutes, secs);
    }
    return fmt::format("{}초", secs);
}

}  // namespace detail

}  // namespace tallyo::engine
