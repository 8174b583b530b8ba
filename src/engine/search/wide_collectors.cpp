// The collectors that accumulate records by their accumulation key: the wide-page collector and
// the quick page-1 read before a deep jump.
#include <algorithm>
#include <chrono>

#include "cdp/errors.h"
#include "cdp/page.h"
#include "engine/page/pagination_state.h"
#include "engine/rank_engine/run_control.h"
#include "engine/rank_engine/stage_times.h"
#include "engine/search/collector_reads.h"
#include "engine/search/extended_collectors.h"
#include "engine/search/page_size_plan.h"

namespace tallyo::engine {
namespace {

constexpr double TOP_SETTLE_WAIT = 0.080;
constexpr double PASS_WAIT = 0.095;
constexpr double FINAL_PASS_WAIT = 0.180;
// Stands in for a viewport height that reads as zero or less, giving a step of 820.
constexpr int UNREADABLE_VIEWPORT = 1000;
constexpr int PASSES_UP_TO_80 = 28;
constexpr int PASSES_ABOVE_80 = 40;
// Passes in a row without growth that end the collection once the list has reached the acceptable
// count, even away from the bottom.
constexpr int STABLE_PASSES_AT_PASS_MARK = 3;
// At the bottom the page may still be drawing its next lazy batch: it counts as done growing only
// after this long without a new card.
constexpr double BOTTOM_QUIET_SECONDS = 0.6;
// Once a found card is on screen again, the slots that came into view just before it are given
// this long to be drawn.
constexpr double CONFIRM_SETTLE_WAIT = 0.25;

constexpr double BOOTSTRAP_POLL_WAIT = 0.070;
constexpr double BOOTSTRAP_READY_SECONDS = 0.45;
constexpr double BOOTSTRAP_FINGERPRINT_SECONDS = 0.55;
constexpr int BOOTSTRAP_FEW_RECORDS = 5;

// A negative `wanted` gives an empty list, and one beyond the size gives the whole list.
std::vector<CandidateRecord> first(const std::vector<CandidateRecord>& list, int wanted) {
    const size_t count = std::min(list.size(), static_cast<size_t>(std::max(0, wanted)));
    return {list.begin(), list.begin() + static_cast<long>(count)};
}

// Counts from 1, so 0 is free to mean that no record matched.
int matched_position(const std::vector<CandidateRecord>& list) {
    const auto found =
        std::find_if(list.begin(), list.end(), [](const CandidateRecord& r) { return r.matched; });
    return found == list.end() ? 0 : static_cast<int>(found - list.begin()) + 1;
}

}  // namespace

namespace detail {

// The step is 82% of the viewport, so neighbouring views overlap and a card cut at the edge is
// seen whole in the next one. A height of 1000 gives 820; 500 would give 410 and is raised to 420.
int wide_step(int viewport_height) {
    const int height = viewport_height > 0 ? viewport_height : UNREADABLE_VIEWPORT;
    return std::max(420, height * 82 / 100);
}

// `list` and `keys` run in parallel: index i of one belongs to index i of the other, and callers
// rely on this to turn a key's index into a rank. With A, C held, a read of A, B, C puts B at
// index 1. With B, C held, a read of A, B finds nothing before A, takes B's index 0 and gives A,
// B, C.
void accumulate_by_key(std::vector<CandidateRecord>& list, std::vector<std::string>& keys,
                       const std::vector<CandidateRecord>& organic, int wanted) {
    // A new record goes right after the record that precedes it in this read, or before the one
    // that follows it when it opens the read: a card drawn into its slot after the card below it
    // keeps its place. On a page read in order this is plain appending.
    const auto index_of = [&keys](const std::string& key) -> long {
        const auto found = std::find(keys.begin(), keys.end(), key);
        return found == keys.end() ? -1 : static_cast<long>(found - keys.begin());
    };
    std::vector<std::string> read_keys;
    read_keys.reserve(organic.size());
    for (const CandidateRecord& record : organic) {
        read_keys.push_back(wide_candidate_accumulation_key(record));
    }
    for (size_t position = 0; position < organic.size(); ++position) {
        // A full list takes nothing more, not even a record that belongs in its middle.
        if (static_cast<int>(list.size()) >= wanted) {
            return;
        }
        const std::string& key = read_keys[position];
        // A record without a key could not be recognised in the next read and would be added again
        // on every pass, so it is left out. For a known key the record held first stays.
        if (key.empty() || index_of(key) >= 0) {
            continue;
        }
        long insert_at = static_cast<long>(list.size());
        // The preceding record may itself have been inserted a moment ago in this loop, so a run
        // of new cards keeps its order: with A, D held, a read of A, B, C, D places B after A,
        // then C after B.
        if (position > 0 && index_of(read_keys[position - 1]) >= 0) {
            insert_at = index_of(read_keys[position - 1]) + 1;
        } else {
            // The nearest later record already held marks the place. When none is held, the new
            // record goes to the end.
            for (size_t later = position + 1; later < organic.size(); ++later) {
                const long known = index_of(read_keys[later]);
                if (known >= 0) {
                    insert_at = known;
                    break;
                }
            }
        }
        keys.insert(keys.begin() + insert_at, key);
        list.insert(list.begin() + insert_at, organic[position]);
    }
}

}  // namespace detail

// Records without a key are skipped and repeats are kept, so the result can be shorter than
// `records` and its indexes need not line up with them.
std::vector<std::string> accumulation_keys(const std::vector<CandidateRecord>& records) {
    std::vector<std::string> keys;
    keys.reserve(records.size());
    for (const CandidateRecord& record : records) {
        std::string key = wide_candidate_accumulation_key(record);
        if (!key.empty()) {
            keys.push_back(std::move(key));
        }
    }
    return keys;
}

// Reads, merges and scrolls down in passes. It returns early on a full list, on the confirm key
// coming into view or, when no confirm key is set, on a matched record. Otherwise it leaves the
// loop at a settled bottom, a stable acceptable count, the pass limit or the time budget, and
// reads the bottom one last time. The budget is checked between passes, so the last pass and the
// final read can run past it.
QCoro::Task<PageCollection> collect_wide_dom_page(std::shared_ptr<cdp::Page> page, InputRow row,
                                                  int target_count, double max_seconds, CollectScope scope) {
    const StageScope reading(Stage::collectors);
    const int wanted = std::max(1, target_count);
    // The count from which a short page is still accepted; it decides tolerant_accepted and the
    // early stop after stable passes.
    const int pass = acceptable_page_count(wanted, wanted);
    const double started = detail::now_seconds();
    const auto elapsed = [started] { return detail::now_seconds() - started; };

    co_await detail::try_script(page, ":/scripts/scroll_to_top.js");
    co_await interruptible_sleep(TOP_SETTLE_WAIT);
    const detail::ScrollPosition start_position = co_await detail::read_scroll_position(page);
    const int step = detail::wide_step(start_position.inner_h);
    // A target of 80 gets 28 idle passes, 81 gets 40.
    const int max_passes = wanted > 80 ? PASSES_ABOVE_80 : PASSES_UP_TO_80;

    PageCollection collection;
    collection.method = CollectMethod::wide_dom;
    CollectInfo& info = collection.info;
    info.minimum_count = pass;
    std::vector<CandidateRecord> list;
    std::vector<std::string> keys;
    // Seed records open the list in their given order, without repeats or empty keys, and count
    // towards `wanted` and the positions. They are moved out of `scope`, so scope.seed must not be
    // read after this.
    for (CandidateRecord& record : scope.seed) {
        std::string key = wide_candidate_accumulation_key(record);
        if (!key.empty() && std::find(keys.begin(), keys.end(), key) == keys.end()) {
            keys.push_back(std::move(key));
            list.push_back(std::move(record));
        }
    }
    const std::vector<std::string>& stale_keys = scope.previous_page_keys;
    int stale_seen = 0;
    std::vector<std::string> ad_keys;  // advertisements seen, for the diagnostics only
    const auto note_ads = [&ad_keys, &info](const detail::OrganicRead& read) {
        for (const CandidateRecord& ad : read.advertisements) {
            std::string key = wide_candidate_accumulation_key(ad);
            if (std::find(ad_keys.begin(), ad_keys.end(), key) == ad_keys.end()) {
                ad_keys.push_back(std::move(key));
            }
        }
        info.details["ads_seen"] = static_cast<int>(ad_keys.size());
    };
    int stable = 0;
    // Starting from the seed's size makes a first read that adds nothing count as a stable pass.
    int last_recorded = static_cast<int>(list.size());
    double last_growth = started;
    int passes = 0;
    // The organic reads are cut at `wanted` only after accumulation: dropped cards make a read's
    // first records later ones of the page.
    constexpr int READ_ALL = 1 << 20;
    int idle_passes = 0;  // passes that count against the limit
    while (idle_passes < max_passes && elapsed() <= max_seconds) {
        ++passes;
        const std::optional<detail::OrganicRead> read =
            co_await detail::try_read_organic(page, row, READ_ALL, stale_keys);
        if (read) {
            detail::accumulate_by_key(list, keys, read->organic, wanted);
            note_ads(*read);
            // The same stale cards can turn up in several reads, so the largest single count is
            // kept, not the sum.
            stale_seen = std::max(stale_seen, read->stale);
            info.details["stale_left_out"] = stale_seen;
        }
        const int length = static_cast<int>(list.size());
        // The full list is checked before the confirm key and the match, so this exit leaves the
        // mid_early fields untouched even if the list holds the product.
        if (length >= wanted) {
            collection.organic = first(list, wanted);
            info.counts.push_back(length);
            info.elapsed = elapsed();
            info.tolerant_accepted = true;
            info.details["passes"] = passes;
            co_return collection;
        }
        const bool confirming = !scope.confirm_key.empty();
        // This looks at the current read, not at the accumulated list: a seeded record would be in
        // the list before its card is on screen.
        const bool target_on_screen =
            confirming && read &&
            std::any_of(read->organic.begin(), read->organic.end(), [&scope](const CandidateRecord& record) {
                return wide_candidate_accumulation_key(record) == scope.confirm_key;
            });
        if (target_on_screen) {
            co_await interruptible_sleep(CONFIRM_SETTLE_WAIT);
            const std::optional<detail::OrganicRead> settled =
                co_await detail::try_read_organic(page, row, READ_ALL, stale_keys);
            // The second read can add cards above the target before its position is taken. With A,
            // T held and B drawn late between them, T moves from 2 to 3. If the read fails, the
            // position comes from what is already held.
            if (settled) {
                detail::accumulate_by_key(list, keys, settled->organic, wanted);
            }
            const auto found = std::find(keys.begin(), keys.end(), scope.confirm_key);
            collection.organic = first(list, wanted);
            info.counts.push_back(static_cast<int>(list.size()));
            info.elapsed = elapsed();
            info.mid_early_position = found == keys.end() ? 0 : static_cast<int>(found - keys.begin()) + 1;
            info.mid_early_hit = info.mid_early_position > 0;
            info.details["passes"] = passes;
            co_return collection;
        }
        // While a key is being confirmed, a matched record does not end the search, since the seed
        // may already contain one. Without a confirm key a seeded match ends it on the first pass.
        const int hit = confirming ? 0 : matched_position(list);
        if (hit > 0) {
            collection.organic = list;
            info.counts.push_back(length);
            info.elapsed = elapsed();
            info.mid_early_hit = true;
            info.mid_early_position = hit;
            info.tolerant_accepted = length >= pass;
            info.details["passes"] = passes;
            co_return collection;
        }
        info.counts.push_back(length);
        // A failed read leaves the length unchanged and so counts as a stable pass too.
        stable = length == last_recorded ? stable + 1 : 0;
        if (length != last_recorded) {
            last_growth = detail::now_seconds();
        }
        last_recorded = length;
        const detail::ScrollPosition position = co_await detail::read_scroll_position(page);
        const bool quiet = detail::now_seconds() - last_growth >= BOTTOM_QUIET_SECONDS;
        // At the bottom, one stable pass is not enough: 0.6 seconds must also have gone by since
        // the last growth. Away from it, the acceptable count must have held for three stable
        // passes.
        if ((position.at_bottom() && stable >= 1 && quiet) ||
            (length >= pass && stable >= STABLE_PASSES_AT_PASS_MARK)) {
            break;
        }
        // The pass limit stops a page that no longer grows. A pass that found new cards, or that
        // waits at the bottom for the next lazy batch, is bounded by the time budget alone: a
        // page still drawing would otherwise be left short and read again as pages of 40.
        if (stable >= 1 && !position.at_bottom()) {
            ++idle_passes;
        }
        const StageScope scrolling(Stage::scrolling);
        co_await detail::try_wheel(page, step);
        co_await interruptible_sleep(PASS_WAIT);
    }

    // The very bottom once more: cards rendered there since the last pass, never twice.
    {
        // The block closes the scrolling stage before the final read, so that read is not timed as
        // scrolling.
        const StageScope scrolling(Stage::scrolling);
        co_await detail::try_script(page, ":/scripts/scroll_to_document_bottom.js");
        co_await interruptible_sleep(FINAL_PASS_WAIT);
    }
    const std::optional<detail::OrganicRead> last =
        co_await detail::try_read_organic(page, row, READ_ALL, stale_keys);
    if (last) {
        detail::accumulate_by_key(list, keys, last->organic, wanted);
        note_ads(*last);
    }

    collection.organic = first(list, wanted);
    const int length = static_cast<int>(collection.organic.size());
    info.counts.push_back(length);
    info.elapsed = elapsed();
    info.tolerant_accepted = length >= pass;
    // The confirm key is not looked up here: when it never came into view, the position is that of
    // the first matched record, or 0.
    info.mid_early_position = matched_position(collection.organic);
    info.mid_early_hit = info.mid_early_position > 0;
    info.details["passes"] = passes;
    co_return collection;
}

QCoro::Task<PageCollection> collect_wide_dom_page(std::shared_ptr<cdp::Page> page, InputRow row,
                                                  int target_count, double max_seconds) {
    return collect_wide_dom_page(std::move(page), std::move(row), target_count, max_seconds, CollectScope());
}

// Polls page 1 without scrolling until it finds the product, sees the pagination bar offer the
// target page, or holds enough records. The first read waits for nothing, but a budget of zero or
// less gives an empty collection.
QCoro::Task<PageCollection> collect_deep_button_bootstrap(std::shared_ptr<cdp::Page> page, InputRow row,
                                                          int target_page, double max_seconds,
                                                          int fingerprint_target) {
    const StageScope reading(Stage::collectors);
    // Page 1 is the page being read, so the lowest page worth jumping to is 2.
    const int target = std::max(2, target_page);
    // A fingerprint target below 5 lowers this mark as well; with 3, three records are enough.
    const int few = std::min(BOOTSTRAP_FEW_RECORDS, fingerprint_target);
    const double started = detail::now_seconds();
    const auto elapsed = [started] { return detail::now_seconds() - started; };
    constexpr int READ_ALL = 1 << 20;

    PageCollection collection;
    collection.method = CollectMethod::deep_bootstrap;
    CollectInfo& info = collection.info;
    info.details["lightweight"] = true;
    std::vector<CandidateRecord> list;
    std::vector<std::string> keys;
    while (elapsed() < max_seconds) {
        const std::optional<detail::OrganicRead> read =
            co_await detail::try_read_organic(page, row, READ_ALL);
        if (read) {
            detail::accumulate_by_key(list, keys, read->organic, READ_ALL);
        }
        // A match ends the poll before the pagination bar is queried, so pagination_ready keeps
        // the value of the poll before.
        const int hit = matched_position(list);
        if (hit > 0) {
            info.mid_early_hit = true;
            info.mid_early_position = hit;
            break;
        }
        const PaginationState bar = co_await get_current_pagination_state(page, target);
        const bool ready = bar.target_visible;
        info.pagination_ready = ready;
        const int length = static_cast<int>(list.size());
        info.counts.push_back(length);
        const double spent = elapsed();
        // With a fingerprint target of 10, a visible target button ends the wait at once with 5
        // records, and after 0.45 seconds with fewer, even none. Without the button it takes 10
        // records and 0.55 seconds.
        if ((ready && length >= few) || (ready && spent >= BOOTSTRAP_READY_SECONDS) ||
            (length >= fingerprint_target && spent >= BOOTSTRAP_FINGERPRINT_SECONDS)) {
            break;
        }
        co_await interruptible_sleep(BOOTSTRAP_POLL_WAIT);
    }
    collection.organic = list;
    // Records the final length on every exit. After a match this is that poll's one entry; after
    // the other exits it repeats the last count.
    info.counts.push_back(static_cast<int>(list.size()));
    info.elapsed = elapsed();
    co_return collection;
}

}  // namespace tallyo::engine
