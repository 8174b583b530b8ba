// What the collectors share: one organic read of the page, the scroll position, and waits.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>

#include "engine/rank_engine/candidate_record.h"
#include "engine/rank_engine/records.h"

namespace tallyo::cdp {
class Error;
class Page;
}  // namespace tallyo::cdp

namespace tallyo::engine::detail {

// One read of the page: how many records it held and its organic ones in order, cut to `wanted`.
struct OrganicRead {
    int total = 0;
    int ads = 0;    // advertisement records of the read
    int stale = 0;  // organic records left out as the previous page's
    std::vector<CandidateRecord> organic;
    std::vector<CandidateRecord> advertisements;

    // The 1-based position of the first matched organic record; 0 when none.
    int matched_position() const;
};

// The organic records of `records` in order, at most `wanted`; a record whose accumulation key is
// in `excluded` (the previous page's) is left out.
OrganicRead organic_of(const std::vector<CandidateRecord>& records, int wanted,
                       const std::vector<std::string>& excluded = {});

// Reads the page with the fast reader; errors reach the caller.
QCoro::Task<OrganicRead> read_organic(std::shared_ptr<cdp::Page> page, InputRow row, int wanted,
                                      std::vector<std::string> excluded);
QCoro::Task<OrganicRead> read_organic(std::shared_ptr<cdp::Page> page, InputRow row, int wanted);
// The same, but a failed read gives nothing; a closed tab still raises.
// (Overloads, not default arguments: g++ 12 frees a defaulted class argument of an awaited
// coroutine call twice.)
QCoro::Task<std::optional<OrganicRead>> try_read_organic(std::shared_ptr<cdp::Page> page, InputRow row,
                                                         int wanted, std::vector<std::string> excluded);
QCoro::Task<std::optional<OrganicRead>> try_read_organic(std::shared_ptr<cdp::Page> page, InputRow row,
                                                         int wanted);

// The page's scroll offset, viewport height and document height; all -1 when unreadable.
struct ScrollPosition {
    int scroll_y = -1;
    int inner_h = -1;
    int doc_h = -1;

    bool readable() const { return inner_h >= 0; }
    // Scroll offset plus viewport reaches the document height less 12 px.
    bool at_bottom() const;
};
QCoro::Task<ScrollPosition> read_scroll_position(std::shared_ptr<cdp::Page> page);
// Puts "scrollY", "innerH" and "docH" into a diagnostic map.
void add_scroll_position(nlohmann::ordered_json& details, const ScrollPosition& position);

// Turns the wheel down by `pixels`; true when it turned. A closed tab raises.
QCoro::Task<bool> try_wheel(std::shared_ptr<cdp::Page> page, int pixels);
// Evaluates a page script without an argument, ignoring its failure (not a closed tab's).
QCoro::Task<> try_script(std::shared_ptr<cdp::Page> page, std::string resource);

// Seconds on the engine's monotonic clock.
double now_seconds();

}  // namespace tallyo::engine::detail
