/*
 * Charges monotonic time to one current stage at a time. Each change of stage first books the
 * elapsed time to the stage being left; a StageScope remembers that stage and restores it at its
 * end. The clock is shared by the whole process, so scopes must close in the reverse order of
 * opening.
 */
#include "engine/rank_engine/stage_times.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "engine/rank_engine/clock.h"

namespace tallyo::engine {
namespace {

constexpr int NO_STAGE = -1;

struct StageClock {
    StageTotals totals;
    int current = NO_STAGE;
    double since = 0.0;

    // Charges the time since the last change to the stage that ran meanwhile.
    void charge() {
        const double now = engine_clock().monotonic();
        if (current != NO_STAGE) {
            totals.seconds[static_cast<std::size_t>(current)] += std::max(0.0, now - since);
        }
        // Moves on even with no stage set, so that time is not charged to the next stage.
        since = now;
    }
};

StageClock& stage_clock() {
    static StageClock clock;
    return clock;
}

// Indexed by the value of Stage, so the order must match the enum.
constexpr std::array<const char*, STAGE_COUNT> STAGE_NAMES{
    "로드",     "준비확인",   "스크롤",       "수집",          "페이지이동",
    "정밀조회", "작업간휴식", "document슬롯", "페이지API대기",
};

std::string seconds_text(double seconds) {
    // Rounds to tenths before splitting, so 1.96 carries over to 2.0 instead of showing ten
    // tenths.
    const long whole = std::lround(std::max(0.0, seconds) * 10.0);
    return fmt::format("{}.{}초", whole / 10, whole % 10);
}

}  // namespace

double StageTotals::sum() const {
    double total = 0.0;
    for (const double value : seconds) {
        total += value;
    }
    return total;
}

void reset_stage_times() {
    StageClock& clock = stage_clock();
    clock.totals = StageTotals{};
    clock.since = engine_clock().monotonic();
}

StageTotals stage_times() {
    StageClock& clock = stage_clock();
    // Brings in the time of a stage that is still open.
    clock.charge();
    return clock.totals;
}

std::string stage_split_text(const StageTotals& totals, double all) {
    std::string text;
    for (std::size_t index = 0; index < STAGE_COUNT; ++index) {
        text += fmt::format("{}{} {}", text.empty() ? "" : " / ", STAGE_NAMES[index],
                            seconds_text(totals.seconds[index]));
    }
    text += " / 기타 " + seconds_text(all - totals.sum());
    return text;
}

StageScope::StageScope(Stage stage) {
    StageClock& clock = stage_clock();
    clock.charge();
    previous_ = clock.current;
    clock.current = static_cast<int>(stage);
}

StageScope::~StageScope() {
    StageClock& clock = stage_clock();
    clock.charge();
    clock.current = previous_;
}

}  // namespace tallyo::engine
