// A results page read the way the extended search reads a page of its size: pages of 40 with the
// page-of-40 collector, pages of 80 and 120 with the wide collector and its budget.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>

#include "engine/rank_engine/records.h"
#include "engine/search/extended_collectors.h"

namespace tallyo::cdp {
class Page;
}

namespace tallyo::engine {

// One page's reading and the verdict on it.
struct PageReading {
    PageCollection collection;
    int required = 0;       // the ranks of the page that still count
    int pass_mark = 0;      // acceptable_page_count(required, page size)
    bool complete = false;  // the reading holds at least the pass mark of organic records
};

// The wide collector's budget for a page of `required` wanted results: 8 s above 80, else 6 s.
double wide_page_budget(int required);

// Reads the page in the tab, which shows page `page_number` of `page_size` within `max_rank`.
QCoro::Task<PageReading> read_page_for_size(std::shared_ptr<cdp::Page> page, InputRow row, int page_number,
                                            int page_size, int max_rank, bool match_first = false);
// The same after a page change: a card carrying one of `previous_page_keys` (the accumulation keys
// of the page read before) is the previous page's and never enters this page's list.
QCoro::Task<PageReading> read_page_for_size(std::shared_ptr<cdp::Page> page, InputRow row, int page_number,
                                            int page_size, int max_rank, bool match_first,
                                            std::vector<std::string> previous_page_keys);

}  // namespace tallyo::engine
