// The extended run's real collaborators for the hybrid scheduler: the 400-deep row search on the
// run's tab, and the browser session kept healthy, rebuilt and rested.
#pragma once

#include <QCoro/QCoroTask>

#include "engine/browser/browser_session.h"
#include "engine/scheduler/hybrid_scheduler.h"
#include "engine/scheduler/run_context.h"

namespace tallyo::engine {

// The scheduler's row search: search_row_400 on the newest tab of `session`.
class ExtendedHybridSearch final : public HybridRowSearch {
  public:
    // Both must outlive the search.
    ExtendedHybridSearch(RunContext* run, BrowserSession* session) : run_(run), session_(session) {}
    QCoro::Task<ShallowOutcome> shallow(InputRow row) override;
    QCoro::Task<Result> deep(DeepSearchState* state, bool reuse_current_page) override;
    ExtendedSearchStatistics last_statistics() const override { return statistics_; }

  private:
    RunContext* run_;
    BrowserSession* session_;
    ExtendedSearchStatistics statistics_;
};

// The scheduler's session keeper over the run's session triple.
class BrowserSessionKeeper final : public HybridSessionKeeper {
  public:
    // Both must outlive the keeper.
    BrowserSessionKeeper(RunContext* run, BrowserSession* session) : run_(run), session_(session) {}
    QCoro::Task<> ensure_healthy() override;
    QCoro::Task<> reconnect() override;
    QCoro::Task<> rest_after_restriction(std::string reason) override;

  private:
    RunContext* run_;
    BrowserSession* session_;
};

}  // namespace tallyo::engine
