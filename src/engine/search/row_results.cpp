#include "engine/search/row_results.h"

#include "cdp/errors.h"
#include "engine/page/exact_target_lookup.h"
#include "engine/rank_engine/text.h"

namespace tallyo::engine {

FoundCard FoundCard::from_record(const CandidateRecord& record, int rank) {
    return {rank, record.match_source.empty() ? std::string("unknown") : record.match_source, record.href,
            record.title, record.text};
}

FoundCard FoundCard::from_hit(const HiddenHit& hit) {
    return {hit.local_rank, hit.source, hit.href, hit.title, hit.text};
}

Result row_result(const InputRow& row, std::string status, int checked) {
    Result result;
    result.row_number = row.row_number;
    result.keyword = row.keyword;
    result.mid = row.mid;
    result.status = std::move(status);
    result.checked_items = checked;
    result.checked_at = now_text();
    result.shop_name = row.shop_name;
    result.product_url = row.product_url;
    return result;
}

Result found_result(const InputRow& row, const FoundCard& card, int checked) {
    Result result = row_result(row, std::string(STATUS_FOUND), checked);
    result.rank = std::to_string(card.rank);
    result.found_url = card.href;
    result.found_text = cut_text(card.title + " | " + card.text, 300);
    return result;
}

}  // namespace tallyo::engine
