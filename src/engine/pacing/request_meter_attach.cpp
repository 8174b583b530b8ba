// Wiring the meter to the browser client's network events.
#include <chrono>
#include <stdexcept>
#include <vector>

#include "cdp/browser_context.h"
#include "cdp/page.h"
#include "engine/pacing/request_meter.h"

namespace tallyo::engine {
namespace {

// A search-API body is small; one that takes longer than this is not coming.
constexpr std::chrono::milliseconds BODY_READ_TIMEOUT{10000};

MeterRequest metered(const cdp::RequestEvent& event) {
    return {event.url,           event.resource_type, event.target_id, event.is_navigation_request,
            event.is_main_frame, event.request_id};
}

QCoro::Task<nlohmann::json> read_body_json(std::weak_ptr<cdp::Page> tab, std::string request_id) {
    const std::shared_ptr<cdp::Page> page = tab.lock();
    if (!page) {
        throw std::runtime_error("the tab of request " + request_id + " is gone");
    }
    nlohmann::json body = co_await page->response_body_json(request_id, BODY_READ_TIMEOUT);
    co_return body;
}

ResponseBodyReader body_reader(const cdp::ResponseEvent& event) {
    return [tab = event.page, request_id = event.request_id]() { return read_body_json(tab, request_id); };
}

// A context and a tab report the same events; the meter listens to either the same way.
template <typename Source>
std::vector<cdp::Subscription> listen(NaverRequestMeter& meter, Source& source) {
    std::vector<cdp::Subscription> subscriptions;
    subscriptions.push_back(
        source.on_request([&meter](const cdp::RequestEvent& event) { meter.on_request(metered(event)); }));
    subscriptions.push_back(source.on_response([&meter](const cdp::ResponseEvent& event) {
        meter.on_response({event.url, event.resource_type, event.status, event.request_id, event.target_id},
                          body_reader(event));
    }));
    return subscriptions;
}

}  // namespace

void NaverRequestMeter::attach(cdp::BrowserContext& context) {
    subscriptions_ = listen(*this, context);
}

void NaverRequestMeter::attach(cdp::Page& page) {
    subscriptions_ = listen(*this, page);
}

void NaverRequestMeter::detach() {
    subscriptions_.clear();
}

}  // namespace tallyo::engine
