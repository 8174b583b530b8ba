/*
 * Builds the results a row search hands back and finds the target's place among a page's
 * advertisements. A match first becomes a FoundCard; found_result then starts from row_result, so
 * found and not-found rows carry the same copied row fields and time stamp, and adds rank, link
 * and text. The advertisement path is separate: note_ad_slot reads the cards again, checks that
 * the list still starts where the collection did, and lets ad_position count. It writes only to
 * the caller's AdSlot.
 */
#include "engine/search/row_results.h"

#include <fmt/format.h>

#include <algorithm>

#include "cdp/errors.h"
#include "engine/page/card_readers.h"
#include "engine/page/exact_target_lookup.h"
#include "engine/rank_engine/log.h"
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

std::string AdSlot::text() const {
    return seen() ? fmt::format("{}페이지 광고 {}번째", page, position) : std::string();
}

std::optional<int> ad_position(const std::vector<CandidateRecord>& cards) {
    int position = 0;
    for (const CandidateRecord& card : cards) {
        if (!card.is_ad) {
            continue;
        }
        // Organic cards are skipped before the count, so in the order ad, organic, matching ad the
        // answer is 2, not 3.
        ++position;
        if (card.matched) {
            return position;
        }
    }
    return std::nullopt;
}

namespace {

bool same_card(const CandidateRecord& a, const CandidateRecord& b) {
    // When both cards have an identity it decides alone, even if links differ; otherwise link and
    // title must both agree.
    if (!a.page_identity.empty() && !b.page_identity.empty()) {
        return a.page_identity == b.page_identity;
    }
    return a.href == b.href && a.title == b.title;
}

}  // namespace

QCoro::Task<> note_ad_slot(std::shared_ptr<cdp::Page> page, InputRow row, int page_number,
                           std::vector<CandidateRecord> organic, AdSlot* seen) {
    // With a slot noted on page 2, a call for page 1 goes on, while one for page 2 or 3 stops here
    // without reading the page. An empty `organic` must stop too, because front() below needs an
    // element.
    if (seen == nullptr || organic.empty() || (seen->seen() && seen->page <= page_number)) {
        co_return;
    }
    std::vector<CandidateRecord> cards;
    try {
        cards = co_await collect_candidates_fast_dom(page, row.mid, row.product_url);
    } catch (const cdp::Error& error) {
        if (error.is_session_loss()) {
            throw;
        }
        co_return;
    }
    const auto first_organic =
        std::find_if(cards.begin(), cards.end(), [](const CandidateRecord& card) { return !card.is_ad; });
    if (first_organic == cards.end() || !same_card(*first_organic, organic.front())) {
        co_return;
    }
    const std::optional<int> position = ad_position(cards);
    if (position) {
        *seen = AdSlot{page_number, *position};
        log_fmt("  [광고위치] {} / 순위와 별개", seen->text());
    }
}

}  // namespace tallyo::engine
