// The extended mode's loop: every row first gets a cheap shallow task (page 1), and only a product
// not found there gets a deep task (pages 2 to 5) that waits in a queue. The loop interleaves the
// two kinds, rests between tasks, reacts to restrictions, HTTP 418 cool-downs and lost sessions,
// stores every finished row at once and mirrors its queues in the runtime state file.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <QCoro/QCoroTask>

#include "engine/rank_engine/records.h"
#include "engine/scheduler/hybrid_runtime_state.h"
#include "engine/scheduler/run_context.h"
#include "engine/search/deep_search_state.h"
#include "engine/search/partial_recheck.h"

namespace tallyo::engine {

// What the last row search did, read after every task for the wait that follows it.
using ExtendedSearchStatistics = ExtendedSearchStats;

// A shallow task's outcome: the row's result, or its deep task when the product is not on page 1.
using ShallowOutcome = std::variant<Result, DeepSearchState>;

// The row search as the scheduler calls it; the 400-deep search in a run, a script in tests.
// Restrictions (TemporaryRestrictionError, SearchApi418Error) and browser errors may escape;
// a Result with the status "브라우저종료" means the tab or the browser was lost.
class HybridRowSearch {
  public:
    virtual ~HybridRowSearch() = default;
    virtual QCoro::Task<ShallowOutcome> shallow(InputRow row) = 0;
    // Updates `state` in place (interrupted and completed pages), also when a restriction or a
    // 418 escapes, so that the task resumes where it stopped. `reuse_current_page`: the tab still
    // shows the row's page 1 from its shallow task. `state` outlives the call.
    virtual QCoro::Task<Result> deep(DeepSearchState* state, bool reuse_current_page) = 0;
    virtual ExtendedSearchStatistics last_statistics() const = 0;
};

// The browser session as the scheduler needs it kept.
class HybridSessionKeeper {
  public:
    virtual ~HybridSessionKeeper() = default;
    // Before every step: a healthy session, rebuilt when it was lost.
    virtual QCoro::Task<> ensure_healthy() = 0;
    // After a lost tab or browser: a forced reconnect.
    virtual QCoro::Task<> reconnect() = 0;
    // The rest after a general restriction, keeping Chrome, cookies and the tab.
    virtual QCoro::Task<> rest_after_restriction(std::string reason) = 0;
};

// Where finished rows go, besides the checkpoint: the rank history in a run.
struct HybridResultHooks {
    std::function<void(const Result&)> note_rank_history;
    std::function<void()> print_history_summary;
};

// Everything one extended run schedules over.
struct HybridRunInput {
    std::vector<InputRow> rows;                  // the run's rows, in run order
    std::vector<Result> results;                 // the checkpoint's results so far
    std::set<std::string> checkpoint_completed;  // the checkpoint's completed task ids
    std::optional<HybridRuntimeState> restored;  // the saved state of an interrupted run
};

class HybridScheduler {
  public:
    // `run` must hold the rest controller (the request meter may be absent); all must outlive the
    // scheduler.
    HybridScheduler(RunContext& run, HybridRowSearch& search, HybridSessionKeeper& sessions,
                    HybridRunInput input, HybridResultHooks hooks = {});
    HybridScheduler(const HybridScheduler&) = delete;
    HybridScheduler& operator=(const HybridScheduler&) = delete;
    ~HybridScheduler();

    // Runs until no work remains and prints the final lines; a stop request and unexpected errors
    // escape, leaving the runtime state file for a resume.
    QCoro::Task<> run();

    // The results stored so far (the checkpoint's and this run's).
    const std::vector<Result>& results() const;
    // The rows held for the next run after a second restriction, in the order they were held.
    std::vector<InputRow> held_rows() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tallyo::engine
