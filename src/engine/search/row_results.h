// The results a row search gives, made one way for every search.
#pragma once

#include <string>
#include <string_view>

#include "engine/rank_engine/candidate_record.h"
#include "engine/rank_engine/records.h"

namespace tallyo::cdp {
class Error;
}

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

}  // namespace tallyo::engine
