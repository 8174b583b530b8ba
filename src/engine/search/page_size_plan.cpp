/*
 * Holds the page arithmetic of the search: how many pages a maximum rank needs, which ranks a page
 * covers, and how many organic records make it acceptable. Ranks, pages and positions count from
 * 1, and sizes or limits below 1 are raised to 1 before use. The same tolerance judges pages read
 * from the tab and the counts reported by the search API. When a wide page size fails, the rest
 * supplies the fallback plan, the rest before it, and the pages of 40 that cover given wide pages.
 */
#include "engine/search/page_size_plan.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "engine/pacing/search_api_capture.h"
#include "engine/rank_engine/clock.h"
#include "engine/rank_engine/log.h"
#include "engine/rank_engine/run_control.h"
#include "engine/rank_engine/settings.h"

namespace tallyo::engine {
namespace {

constexpr int PARTIAL_PAGE_SIZE = 40;

// A whole number from a JSON value: missing counts as 0, anything unreadable as no number.
std::optional<long long> whole_number(const nlohmann::json& record, const char* key) {
    const auto found = record.find(key);
    if (found == record.end() || found->is_null()) {
        return 0;
    }
    if (found->is_number_integer()) {
        return found->get<long long>();
    }
    if (found->is_number_float()) {
        const double value = found->get<double>();
        // 80.0 passes as 80, while 80.5, NaN and infinity give no number.
        if (std::isfinite(value) && value == std::floor(value)) {
            return static_cast<long long>(value);
        }
        return std::nullopt;
    }
    if (found->is_string()) {
        const std::string text = found->get<std::string>();
        if (text.empty()) {
            return std::nullopt;
        }
        size_t start = (text[0] == '-' || text[0] == '+') ? 1 : 0;
        if (start == text.size() ||
            !std::all_of(text.begin() + static_cast<long>(start), text.end(),
                         [](char c) { return c >= '0' && c <= '9'; }) ||
            text.size() > 18) {
            return std::nullopt;
        }
        return std::stoll(text);
    }
    return std::nullopt;
}

bool organic_enough(long long paging_size, long long organic_count) {
    // A page size of 0, which a missing field also gives, leaves nothing to derive a mark from, so
    // a flat 40 applies.
    if (paging_size == 0) {
        return organic_count >= 40;
    }
    // Clamping comes before the narrowing to int, and keeps the multiplication by 5 in the
    // tolerance from overflowing.
    const int size = static_cast<int>(std::clamp<long long>(paging_size, -1000000, 1000000));
    return organic_count >= acceptable_page_count(size, size);
}

}  // namespace

int PageRange::required() const {
    // A page wholly past the maximum rank has its last rank below its first; the floor still gives
    // 1. Page 6 of 80 within 400 runs from 401 to 400.
    return std::max(1, last_rank - first_rank + 1);
}

int pages_in_search(int max_rank, int page_size) {
    const int rank = std::max(1, max_rank);
    const int size = std::max(1, page_size);
    // Rounds up so that a partly used last page counts: 100 ranks in pages of 80 give 179 / 80 =
    // 2.
    return (rank + size - 1) / size;
}

PageRange page_range(int page, int page_size, int max_rank) {
    const int size = std::max(1, page_size);
    PageRange range;
    range.page = std::max(1, page);
    range.first_rank = (range.page - 1) * size + 1;
    range.last_rank = std::min(range.page * size, std::max(1, max_rank));
    return range;
}

int rank_on_page(int page, int page_size, int position) {
    // Position 3 on page 2 of 80 is rank 83.
    return (std::max(1, page) - 1) * std::max(1, page_size) + position;
}

int acceptable_page_count(int required_count, std::optional<int> page_size) {
    const int required = std::max(1, required_count);
    const int size = std::max(1, page_size.value_or(required));
    // Integer division rounds down, so fewer than 20 wanted records allow no miss. A cut-off last
    // page gets only this share: 20 wanted of 80 need 19.
    int tolerance = required * 5 / 100;
    // The minimum tolerance is for full pages only: 40 need 38 and 80 need 76. At 120 the 5
    // percent already gives 6, so 114 are needed.
    if (required >= size) {
        // A full page may miss a few cards the site never renders (a sold-out card, a late ad).
        if (size >= 80) {
            tolerance = std::max(tolerance, 4);
        } else if (size >= 40) {
            tolerance = std::max(tolerance, 2);
        }
    }
    return std::max(1, required - tolerance);
}

bool api_record_acceptable(const nlohmann::json& record) {
    if (!record.is_object()) {
        return false;
    }
    const std::optional<long long> paging_size = whole_number(record, "paging_size");
    const std::optional<long long> organic_count = whole_number(record, "organic_count");
    // A record without either field reads as 0 and 0, passes this check, and then fails the flat
    // minimum of 40.
    if (!paging_size || !organic_count) {
        return false;
    }
    return organic_enough(*paging_size, *organic_count);
}

bool api_record_acceptable(const CapturedSearchApiPage* record) {
    if (record == nullptr) {
        return false;
    }
    return organic_enough(record->paging_size, record->organic_count);
}

WideFailurePlan wide_failure_plan(int runtime_page_size) {
    WideFailurePlan plan;
    plan.fallback_size = settings().PAGE_SIZE;
    plan.verdict = fmt::format("{}개 pagingSize 구조 불일치 → 이 상품만 {}개 안전모드, 다음 상품은 다시 {}개",
                               runtime_page_size, plan.fallback_size, runtime_page_size);
    return plan;
}

QCoro::Task<> wait_before_40_fallback(InputRow row, std::string stage) {
    const WaitRange range = settings().FALLBACK_40_PREWAIT_RANGE;
    const double seconds = draw_seconds(range.low, range.high);
    log_fmt("  [40폴백전휴식] {} / {} → {:.1f}초 휴식 후 40개 재검색", stage, row.keyword, seconds);
    co_await interruptible_sleep(seconds);
}

std::vector<int> partial_40_pages_for_wide_pages(std::vector<int> wide_pages, int max_rank) {
    const int highest = pages_in_search(max_rank, PARTIAL_PAGE_SIZE);
    std::set<int> distinct;
    // The set drops repeats and sorts, so the pages of 40 come out in ascending order whatever
    // order the wide pages had.
    for (const int page : wide_pages) {
        if (page >= 1) {
            distinct.insert(page);
        }
    }
    std::vector<int> pages;
    for (const int wide : distinct) {
        // Assumes wide pages of 80: page 3 (ranks 161 to 240) becomes pages 5 and 6 of 40. Pages
        // past the maximum rank are dropped, so within 100 ranks wide page 2 gives only page 3.
        for (const int page : {2 * wide - 1, 2 * wide}) {
            if (page <= highest && std::find(pages.begin(), pages.end(), page) == pages.end()) {
                pages.push_back(page);
            }
        }
    }
    return pages;
}

}  // namespace tallyo::engine
