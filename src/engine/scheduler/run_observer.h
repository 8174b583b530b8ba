// What a run tells an observer as it goes: moments that tests (and a future status view) wait
// for, instead of matching the run's log lines.
#pragma once

#include "engine/rank_engine/records.h"

namespace tallyo::engine {

class RunObserver {
  public:
    virtual ~RunObserver() = default;
    // The run reached its browser: connected, blocking applied, the pacing services made.
    virtual void connected() {}
    // A row's search begins (once per row, not per attempt).
    virtual void row_started(const InputRow& row) { (void)row; }
    // A row's result is in the checkpoint: `saved` of `total` rows of this run are done.
    virtual void row_saved(const InputRow& row, int saved, int total) {
        (void)row;
        (void)saved;
        (void)total;
    }
};

}  // namespace tallyo::engine
