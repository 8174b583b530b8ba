// Log blocks left behind when a page move goes wrong: a page button that cannot be found, a
// change that stalled with only the bar moved, a click whose change was not confirmed. They run
// on failure paths only, change nothing the engine does next, and swallow their own failures.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>
#include <nlohmann/json.hpp>

#include "engine/pacing/request_meter.h"
#include "engine/page/page_fingerprint.h"
#include "engine/page/page_transition_signals.h"
#include "engine/rank_engine/candidate_record.h"
#include "engine/rank_engine/records.h"

namespace tallyo::cdp {
class Page;
}

namespace tallyo::engine {

struct PaceContext;

// The stalled-transition block: the bar as it stands, the last click, both fingerprints with
// their overlap, the first visible organic cards and the search-host traffic since the click.
QCoro::Task<> log_stalled_transition_diagnostic(std::shared_ptr<cdp::Page> page, const PaceContext& run,
                                                InputRow row, PageFingerprint previous,
                                                PageFingerprint latest, int from_page, int target_page,
                                                TransitionSignals click_signals,
                                                std::vector<CandidateRecord> visible_organic);

// Every element showing a number from 1 to 10, with its surroundings, target and visible first.
QCoro::Task<> dump_pagination_dom_diagnostics(std::shared_ptr<cdp::Page> page, std::string stage,
                                              int target_page);

// The pagination box after a click, its number controls and marker, and the traffic since
// `before` (when given and the run has a meter).
QCoro::Task<> log_page_click_transition_diagnostics(std::shared_ptr<cdp::Page> page, const PaceContext& run,
                                                    std::string stage, int target_page,
                                                    std::optional<TrafficSnapshot> before = std::nullopt);

namespace detail {

// The printed lines of a number-element dump record (the page script's value); throws
// nlohmann::json::exception on a record of the wrong shape.
std::vector<std::string> pagination_dom_lines(const nlohmann::json& dump, const std::string& stage);

// The printed lines of a click-diagnostics record, without the traffic line.
std::vector<std::string> page_click_lines(const nlohmann::json& record, const std::string& stage,
                                          int target_page);

// " || "-joined "{n}:{identity shortened to 86}" of the first 10 entries; "-" when empty.
std::string fingerprint_entries_text(const PageFingerprint& fingerprint);

}  // namespace detail

}  // namespace tallyo::engine
