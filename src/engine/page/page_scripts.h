// The results-page scripts compiled into the program, ready to evaluate.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/rank_engine/candidate_record.h"
#include "engine/rank_engine/script_resource.h"

namespace tallyo::engine {

// A page read that takes longer than this is treated like a failed one.
inline constexpr std::chrono::milliseconds PAGE_READ_TIMEOUT{5000};

// How a card reader's value comes back from the page.
enum class ReaderForm {
    value,       // as the reader returns it
    candidates,  // its records packed for the wire: read them with candidates_from_transfer()
    changes,     // packed, and what the caller holds from the last answer by position only: keep
                 // the reader resident and read them with answer_from_changes()
};

// The records of one reader's answer in the changes form, and the answer's id.
struct ReaderAnswer {
    std::string id;
    std::vector<CandidateRecord> records;
};

// A card reader (`name` without folder and extension, e.g. "collect_candidates") wrapped
// together with the shared card rules into one expression that gives a function of one
// argument; evaluate it directly, or keep it resident with cdp::Page::call_resident().
const std::string& card_reader_script(std::string_view name, ReaderForm form);

// The records of a ReaderForm::candidates evaluation, as the reader returned them; empty when
// the evaluation gave no such text.
std::vector<CandidateRecord> candidates_from_transfer(const nlohmann::json& evaluated);

// The answer of a ReaderForm::changes evaluation whose argument named `held` (its id as
// "knownAnswer"), or none. Nullopt when the answer is not of that form or points into an answer
// other than `held`: ask again naming none.
std::optional<ReaderAnswer> answer_from_changes(const nlohmann::json& evaluated, const ReaderAnswer* held);

}  // namespace tallyo::engine
