// The results a row search gives, made one way for every search.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QCoro/QCoroTask>

#include "engine/rank_engine/candidate_record.h"
#include "engine/rank_engine/records.h"

namespace tallyo::cdp {
class Error;
class Page;
}  // namespace tallyo::cdp

namespace tallyo::engine {

struct HiddenHit;

// The card a search found its target on, from a visible record or from the exact lookup.
struct FoundCard {
    int rank = 0;        // the organic rank over the whole search
    std::string source;  // the match source the log names
    std::string href;
    std::string title;
    std::string text;

    // A visible record at 1-based `rank`; its match source, "unknown" when it has none.
    static FoundCard from_record(const CandidateRecord& record, int rank);
    // A hit of the exact lookup at its local rank.
    static FoundCard from_hit(const HiddenHit& hit);
};

// A result of the row with `status` and `checked` organic cards, stamped now.
Result row_result(const InputRow& row, std::string status, int checked);
// "발견" at the card's rank; the found text is title, " | " and text, cut to 300 characters.
Result found_result(const InputRow& row, const FoundCard& card, int checked);

// Where a search saw its target among a page's advertisements; page 0 while it saw none.
struct AdSlot {
    int page = 0;
    int position = 0;  // 1-based among that page's advertisements, in display order

    bool seen() const { return page > 0; }
    // "{page}페이지 광고 {n}번째", empty while none was seen.
    std::string text() const;
};

// The 1-based position among the advertisements of `cards` (one page's records in display
// order) of the first advertisement that carries the target; nullopt when none does.
std::optional<int> ad_position(const std::vector<CandidateRecord>& cards);

// Reads the cards on screen after page `page_number` was collected and notes the target's
// advertisement slot in `seen` when it is the first seen or on a lower page. Only a read whose
// first organic card is the collection's first one counts: a list that dropped its top cards
// would number its advertisements wrongly. Never changes a rank; a failed read notes nothing,
// a closed tab raises.
QCoro::Task<> note_ad_slot(std::shared_ptr<cdp::Page> page, InputRow row, int page_number,
                           std::vector<CandidateRecord> organic, AdSlot* seen);

}  // namespace tallyo::engine
