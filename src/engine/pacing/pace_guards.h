// The pacing on the search code's path: the waits before every results-document navigation and
// every page-number click, the response-speed samples, and the short rest after a burst of pages.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <QCoro/QCoroTask>

#include "engine/pacing/pace_context.h"

namespace tallyo::cdp {
class Page;
}

namespace tallyo::engine {

// Right before a results-document navigation: waits for a document slot; returns seconds waited
// (0 at once without a rest controller).
QCoro::Task<double> wait_before_document_request(PaceContext* run, std::string label, int predicted = 1);
// Right before a page-number click: waits for a page-API slot; returns seconds waited.
QCoro::Task<double> wait_before_page_api_click(PaceContext* run, std::string label, int predicted = 1);

// Feeds a page's readiness time to the first-page sensor (page 1) or the pagination sensor, and
// logs pages that came slower than usual. Samples marked not valid change nothing.
void record_response_speed(PaceContext& run, int page_index, double seconds, bool valid = true);

// The rest due after `processed_pages` pages of a row (only after the 3rd and the 6th), logged;
// none when no rest is due.
std::optional<double> burst_rest_due(PaceContext& run, int processed_pages, int current_page);

// Rests on the tab's own timer when burst_rest_due says so; the tab is not touched meanwhile.
QCoro::Task<> burst_rest_after_page(std::shared_ptr<cdp::Page> page, PaceContext& run, int processed_pages,
                                    int current_page);

}  // namespace tallyo::engine
