// The deep task of the row whose page 1 the tab still shows, taken before the ratio's turn.
#pragma once

namespace tallyo::engine::detail {

struct HybridSchedulerState;

// True when the deep task of the row just missed on its page 1 should run now: its page 1 is
// reused, so it costs no document, and its first page click needs no long page-API wait. Never
// while a page-API cool-down runs, and never as a third deep task in a row.
bool same_page_deep_due(HybridSchedulerState& state, bool same_page_candidate, bool cooldown);

}  // namespace tallyo::engine::detail
