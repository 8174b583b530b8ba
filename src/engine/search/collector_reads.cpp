/*
 * Turns card records into an organic read and wraps the page calls that can fail during a
 * collection. Records pass one filter that separates advertisements, drops the previous page's
 * keys and caps the rest. The wrappers that tolerate failure share one rule: a lost session is
 * rethrown, while any other cdp::Error becomes an empty optional, -1 values, false or nothing.
 * Callers can thus tell a failed read from a page without organic cards.
 */
#include "engine/search/collector_reads.h"

#include <algorithm>
#include <chrono>

#include "cdp/errors.h"
#include "cdp/page.h"
#include "engine/page/bottom_scroll.h"
#include "engine/page/card_readers.h"
#include "engine/page/page_fingerprint.h"
#include "engine/page/page_scripts.h"
#include "engine/rank_engine/clock.h"

namespace tallyo::engine::detail {
namespace {

constexpr std::chrono::milliseconds POSITION_READ_TIMEOUT{5000};
constexpr std::chrono::milliseconds WHEEL_TIMEOUT{5000};

// Gives -1 for a missing or non-numeric field, the same mark an unread ScrollPosition carries.
// Otherwise adds 0.5 and truncates, so 812.6 becomes 813.
int rounded(const nlohmann::json& value, const char* key) {
    const auto found = value.find(key);
    if (found == value.end() || !found->is_number()) {
        return -1;
    }
    return static_cast<int>(found->get<double>() + 0.5);
}

}  // namespace

int OrganicRead::matched_position() const {
    for (size_t index = 0; index < organic.size(); ++index) {
        if (organic[index].matched) {
            return static_cast<int>(index) + 1;
        }
    }
    return 0;
}

// The counters cover the whole list even after `organic` is full. With `wanted` 2 and the records
// ad, A, excluded B, C, D, the result is total 5, ads 1, stale 1 and organic A, C; D shows up only
// in the total. Advertisements are tested first, so an excluded one counts as an ad and not as
// stale.
OrganicRead organic_of(const std::vector<CandidateRecord>& records, int wanted,
                       const std::vector<std::string>& excluded) {
    OrganicRead read;
    read.total = static_cast<int>(records.size());
    for (const CandidateRecord& record : records) {
        if (record.is_ad) {
            ++read.ads;
            read.advertisements.push_back(record);
            continue;
        }
        if (!excluded.empty() && std::find(excluded.begin(), excluded.end(),
                                           wide_candidate_accumulation_key(record)) != excluded.end()) {
            ++read.stale;
            continue;
        }
        if (static_cast<int>(read.organic.size()) < wanted) {
            read.organic.push_back(record);
        }
    }
    return read;
}

// Takes its arguments by value so that they live in the coroutine frame while the read is
// suspended.
QCoro::Task<OrganicRead> read_organic(std::shared_ptr<cdp::Page> page, InputRow row, int wanted,
                                      std::vector<std::string> excluded) {
    const std::vector<CandidateRecord> records =
        co_await collect_candidates_fast_dom(page, row.mid, row.product_url);
    if (records.empty() && page->is_closed()) {
        // The reader gives an empty list for a tab that is gone; that is no empty page.
        throw cdp::ConnectionClosedError::target_closed("collect_candidates_fast_dom");
    }
    OrganicRead read = organic_of(records, wanted, excluded);
    co_return read;
}

// An empty optional means the read failed; a read that worked but found nothing comes back as an
// OrganicRead with an empty list.
QCoro::Task<std::optional<OrganicRead>> try_read_organic(std::shared_ptr<cdp::Page> page, InputRow row,
                                                         int wanted, std::vector<std::string> excluded) {
    try {
        OrganicRead read = co_await read_organic(page, row, wanted, std::move(excluded));
        co_return read;
    } catch (const cdp::Error& error) {
        if (error.is_session_loss()) {
            throw;  // a closed tab ends the collection; it is not an empty read
        }
    }
    co_return std::nullopt;
}

// A plain function that hands back the other overload's task; with nothing excluded, `stale` stays
// 0.
QCoro::Task<OrganicRead> read_organic(std::shared_ptr<cdp::Page> page, InputRow row, int wanted) {
    return read_organic(std::move(page), std::move(row), wanted, std::vector<std::string>());
}

QCoro::Task<std::optional<OrganicRead>> try_read_organic(std::shared_ptr<cdp::Page> page, InputRow row,
                                                         int wanted) {
    return try_read_organic(std::move(page), std::move(row), wanted, std::vector<std::string>());
}

bool ScrollPosition::at_bottom() const {
    if (!readable() || scroll_y < 0 || doc_h < 0) {
        return false;
    }
    // With the 12 px tolerance, offset 3088 and viewport 900 reach 3988, which is just enough for
    // a document of 4000. A document shorter than the viewport is at its bottom from the start.
    return scroll_y + inner_h >= doc_h - BOTTOM_TOLERANCE_PX;
}

QCoro::Task<ScrollPosition> read_scroll_position(std::shared_ptr<cdp::Page> page) {
    ScrollPosition position;
    try {
        const nlohmann::json value = co_await page->evaluate(script_resource(":/scripts/scroll_position.js"),
                                                             nullptr, POSITION_READ_TIMEOUT);
        if (value.is_object()) {
            position.scroll_y = rounded(value, "scrollY");
            position.inner_h = rounded(value, "innerH");
            position.doc_h = rounded(value, "docH");
            // One bad value discards all three, because readable() looks at the viewport height
            // alone and must not vouch for a half-read position.
            if (position.scroll_y < 0 || position.inner_h < 0 || position.doc_h < 0) {
                position = ScrollPosition{};
            }
        }
    } catch (const cdp::Error& error) {
        if (error.is_session_loss()) {
            throw;
        }
    }
    co_return position;
}

void add_scroll_position(nlohmann::ordered_json& details, const ScrollPosition& position) {
    details["scrollY"] = position.scroll_y;
    details["innerH"] = position.inner_h;
    details["docH"] = position.doc_h;
}

// False means the wheel call failed without losing the session, so the caller may carry on with
// the same tab.
QCoro::Task<bool> try_wheel(std::shared_ptr<cdp::Page> page, int pixels) {
    try {
        co_await page->mouse_wheel(0, pixels, WHEEL_TIMEOUT);
        co_return true;
    } catch (const cdp::Error& error) {
        if (error.is_session_loss()) {
            throw;
        }
    }
    co_return false;
}

QCoro::Task<> try_script(std::shared_ptr<cdp::Page> page, std::string resource) {
    try {
        co_await page->evaluate(script_resource(resource), nullptr, POSITION_READ_TIMEOUT);
    } catch (const cdp::Error& error) {
        if (error.is_session_loss()) {
            throw;
        }
    }
}

double now_seconds() {
    return engine_clock().monotonic();
}

}  // namespace tallyo::engine::detail
