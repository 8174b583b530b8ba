// The results-page scripts compiled into the program, ready to evaluate.
#pragma once

#include <chrono>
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
};

// A card reader (`name` without folder and extension, e.g. "collect_candidates") wrapped
// together with the shared card rules into one expression that gives a function of one
// argument; evaluate it directly, or keep it resident with cdp::Page::call_resident().
const std::string& card_reader_script(std::string_view name, ReaderForm form);

// The records of a ReaderForm::candidates evaluation, as the reader returned them; empty when
// the evaluation gave no such text.
std::vector<CandidateRecord> candidates_from_transfer(const nlohmann::json& evaluated);

}  // namespace tallyo::engine
