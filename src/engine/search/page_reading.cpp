/*
 * Reads one results page and judges whether enough organic records came back. The page's rank
 * range gives the wanted count, the count gives the pass mark, and the page size picks the
 * collector that fills the reading. A reading below the mark is returned as incomplete, with what
 * was collected still in it.
 */
#include "engine/search/page_reading.h"

#include <algorithm>

#include "engine/search/page_size_plan.h"

namespace tallyo::engine {

double wide_page_budget(int required) {
    return required > 80 ? 8.0 : 6.0;
}

QCoro::Task<PageReading> read_page_for_size(std::shared_ptr<cdp::Page> page, InputRow row, int page_number,
                                            int page_size, int max_rank, bool match_first) {
    PageReading reading = co_await read_page_for_size(page, row, page_number, page_size, max_rank,
                                                      match_first, std::vector<std::string>{});
    co_return reading;
}

QCoro::Task<PageReading> read_page_for_size(std::shared_ptr<cdp::Page> page, InputRow row, int page_number,
                                            int page_size, int max_rank, bool match_first,
                                            std::vector<std::string> previous_page_keys) {
    PageReading reading;
    reading.required = page_range(page_number, page_size, max_rank).required();
    reading.pass_mark = acceptable_page_count(reading.required, page_size);
    CollectScope scope;
    scope.previous_page_keys = std::move(previous_page_keys);
    // The nominal page size decides here, not the wanted count: a last page of 80 with only 20
    // ranks left still goes to the wide collector. `match_first` has no effect on that branch.
    if (page_size > 40) {
        reading.collection = co_await collect_wide_dom_page(page, row, reading.required,
                                                            wide_page_budget(reading.required), scope);
    } else {
        reading.collection =
            co_await hybrid_collect_extended_page(page, row, reading.required, match_first, scope);
    }
    const int count = std::min(static_cast<int>(reading.collection.organic.size()), reading.required);
    // With 80 wanted of 80 the mark is 76, so 75 organic records leave the page incomplete.
    reading.complete = count >= reading.pass_mark;
    co_return reading;
}

}  // namespace tallyo::engine
