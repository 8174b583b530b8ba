// Where a run's time goes, stage by stage. A stage is entered with a StageScope; an inner scope
// takes the time from the outer one while it lives, so the stages never overlap and their sum,
// with the rest of the run as "other", is the whole. One flow of the engine's loop enters them.
#pragma once

#include <array>
#include <cstddef>
#include <string>

namespace tallyo::engine {

enum class Stage {
    load,            // results documents asked for and loaded
    readiness,       // waiting for a loaded document to be usable
    scrolling,       // wheel turns and the waits for cards drawn by them
    collectors,      // reading the cards
    page_moves,      // page-number clicks and their confirmation
    exact_lookup,    // the second look for a target no reader matched
    rests,           // rests between tasks and after bursts of pages
    document_slots,  // waits for a free search-document slot
    page_api_waits,  // preventive waits before a page-API click
};
inline constexpr std::size_t STAGE_COUNT = 9;

// Seconds per stage since the last reset.
struct StageTotals {
    std::array<double, STAGE_COUNT> seconds{};
    double of(Stage stage) const { return seconds[static_cast<std::size_t>(stage)]; }
    double sum() const;
};

// Starts the totals afresh (at a run's start); a scope open meanwhile keeps counting from now.
void reset_stage_times();
StageTotals stage_times();

// "로드 1분 2초 / … / 기타 …": each stage's total as an elapsed text, the time not in any stage
// of `all` seconds as "기타".
std::string stage_split_text(const StageTotals& totals, double all);

class StageScope {
  public:
    explicit StageScope(Stage stage);
    ~StageScope();
    StageScope(const StageScope&) = delete;
    StageScope& operator=(const StageScope&) = delete;

  private:
    int previous_;
};

}  // namespace tallyo::engine
