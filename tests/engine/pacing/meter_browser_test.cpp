// The request meter attached to a real headless Chromium: what a tab loads from a loopback
// results page is counted, its search-API answers captured and its HTTP 418 answers found.
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <QCoro/QCoroTimer>
#include <QUrlQuery>

#include "cdp/browser.h"
#include "cdp/browser_context.h"
#include "engine/pacing/meter_access.h"
#include "engine/pacing/request_meter.h"
#include "support/browser_test.h"
#include "support/coro_test.h"

namespace tallyo::engine {
namespace {

using nlohmann::json;
using tallyo::test::run_coro;

// A results page whose script fetches the search API like the pagination bar does.
constexpr const char* RESULTS_PAGE = R"(<!doctype html><html><body><p>results</p><script>
window.openResults = (page) => {
  window.open(location.pathname + '?query=' + encodeURIComponent('무선 마우스') + '&pagingIndex=' + page +
              '&pagingSize=40', '_blank');
};
window.loadPage = async (page) => {
  const answer = await fetch('/api/search/all?query=' + encodeURIComponent('무선 마우스') +
                             '&pagingIndex=' + page + '&pagingSize=40');
  await answer.text();
  return answer.status;
};
</script></body></html>)";

// Serves a results page and a stand-alone search API on loopback. Each test attaches the meter
// itself, to one tab or to the whole browser context, and does so before the first navigation so
// that the counts cover all its traffic.
class MeterBrowserTest : public test::BrowserTest {
  protected:
    void SetUp() override {
        BrowserTest::SetUp();
        server().add_page("/search/all", RESULTS_PAGE);
        // Page 3 is refused the way the portal refuses page-API traffic.
        server().add_route(
            "/api/search/all", [](const QHttpServerRequest& request, QHttpServerResponder& responder) {
                const int page = QUrlQuery(request.url()).queryItemValue("pagingIndex").toInt();
                // Every answer holds one product with an adId and one without, hence a raw count
                // of 2 and an organic count of 1. The ids end in the page number: page 2 gives
                // 88000000002 for the ad and 77000000002 for the other.
                const json body = {
                    {"shoppingResult",
                     {{"products",
                       {{{"nvMid", "8800000000" + std::to_string(page)},
                         {"productTitle", "광고 상품"},
                         {"adId", "ad-" + std::to_string(page)}},
                        {{"nvMid", "7700000000" + std::to_string(page)},
                         {"productTitle", "일반 상품 " + std::to_string(page)},
                         {"mallProductUrl", "https://smartstore.naver.com/p/" + std::to_string(page)}}}}}}};
                const QByteArray text = QByteArray::fromStdString(body.dump());
                QHttpServerResponder::HeaderList headers{{"Content-Type", "application/json"}};
                // The refused page carries the same kind of body as the others, so only its status
                // can explain why it is not captured.
                responder.write(text, headers,
                                page == 3 ? QHttpServerResponder::StatusCode::ImATeapot
                                          : QHttpServerResponder::StatusCode::Ok);
            });
        // The meter is given the loopback host so that it counts the test server's requests. A new
        // one is made for each test, so counts start afresh.
        run_.request_meter = std::make_unique<NaverRequestMeter>("127.0.0.1", std::vector<std::string>{});
    }

    // The encoded query decodes to the same two words the page script sends, with a plus sign for
    // the space.
    std::string results_url(int page = 1) const {
        return server()
            .url(QStringLiteral(
                     "/search/all?query=%EB%AC%B4%EC%84%A0+%EB%A7%88%EC%9A%B0%EC%8A%A4&pagingIndex=") +
                 QString::number(page) + QStringLiteral("&pagingSize=40"))
            .toStdString();
    }

    PaceContext run_;
};

// Polls every 20 ms for up to 100 tries, about two seconds, because the page can learn the status
// before the meter has handled the browser's event. An empty result means that no matching event
// arrived in time.
QCoro::Task<std::optional<SearchHostEvent>> wait_for_418(PaceContext* run, long long floor, int page) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (auto event = search_api_418_since(*run, floor, page)) {
            co_return event;
        }
        co_await QCoro::sleepFor(std::chrono::milliseconds(20));
    }
    co_return std::nullopt;
}

TEST_F(MeterBrowserTest, CountsTheResultsDocumentAndCapturesTheApiAnswers) {
    run_.request_meter->attach(*page_);
    run_coro([this]() -> QCoro::Task<> {
        co_await page_->goto_url(results_url());
        const TrafficSnapshot after_document = traffic_snapshot(run_);
        EXPECT_EQ(after_document.at("document"), 1);
        EXPECT_EQ(after_document.at("search_document"), 1);
        EXPECT_EQ(after_document.at("search_api"), 0);

        // Event numbers serve as a floor: lookups given this value ignore what was recorded before
        // it, so an earlier answer cannot be taken for the new one.
        const long long floor = after_document.at("event_seq");
        EXPECT_EQ(co_await page_->evaluate("() => window.loadPage(2)"), json(200));
        const auto page = co_await wait_for_cached_search_api_page(&run_, floor, 2, "무선 마우스", 3.0);
        EXPECT_TRUE(page.has_value());
        // ASSERT macros use a plain return, which a coroutine does not allow. The expectation
        // above records the failure and this check protects the accesses below.
        if (page) {
            EXPECT_GT(page->seq, floor);
            EXPECT_EQ(page->paging_size, 40);
            EXPECT_EQ(page->query, "무선 마우스");
            EXPECT_EQ(page->raw_count, 2);
            EXPECT_EQ(page->organic_count, 1);
            EXPECT_TRUE(page->candidates.at(0).is_ad);
            // The identity combines the id and the title of the product, here those served for
            // page 2.
            EXPECT_EQ(page->candidates.at(1).page_identity, "ids:id:77000000002|t:일반 상품 2");
            EXPECT_EQ(page->candidates.at(1).href, "https://smartstore.naver.com/p/2");
        }

        // A new floor, so that the checks below see only what the refused request causes.
        const long long before_refusal = traffic_snapshot(run_).at("event_seq");
        EXPECT_EQ(co_await page_->evaluate("() => window.loadPage(3)"), json(418));
        const auto refused = co_await wait_for_418(&run_, before_refusal, 3);
        EXPECT_TRUE(refused.has_value());
        // The same refusal must not be found under another page number.
        EXPECT_FALSE(search_api_418_since(run_, before_refusal, 2).has_value());
        EXPECT_FALSE(
            search_api_page_since(run_, before_refusal, 3).has_value());  // a 418 body is not captured

        // Three exchanges took place: one document and two API calls. The refused call still
        // counts as an API request and as a response, which gives 2 and 3, although its body was
        // not captured.
        const TrafficSnapshot end = traffic_snapshot(run_);
        EXPECT_EQ(end.at("search_api"), 2);
        EXPECT_EQ(end.at("search_document"), 1);
        EXPECT_EQ(end.at("search_response_active"), 3);
        EXPECT_EQ(end.at("event_seq"), 6);
    });
}

TEST_F(MeterBrowserTest, AttachedToTheContextItCountsEveryTabAndCarriesOnAfterReattaching) {
    run_.request_meter->attach(*browser()->default_context());
    run_coro([this]() -> QCoro::Task<> {
        co_await page_->goto_url(results_url());
        // This tab is opened after the meter was attached and is never attached by itself, so its
        // document is counted only through the context.
        std::shared_ptr<cdp::Page> replacement = co_await browser()->default_context()->new_page();
        co_await replacement->goto_url(results_url());
        EXPECT_EQ(traffic_snapshot(run_).at("search_document"), 2);  // one per tab

        // A reconnection attaches the same meter again: nothing is counted twice.
        run_.request_meter->attach(*browser()->default_context());
        co_await replacement->evaluate("() => window.loadPage(4)");
        // A duplicate count could arrive late, and there is no event to wait for when nothing more
        // should happen. The pause gives it time to show up before the totals are read.
        co_await QCoro::sleepFor(std::chrono::milliseconds(100));
        // One request was made, so a second set of listeners from the repeated attach would show
        // as 2 here. The document total staying at 2 shows that attaching again does not reset the
        // counts.
        EXPECT_EQ(traffic_snapshot(run_).at("search_api"), 1);
        EXPECT_EQ(traffic_snapshot(run_).at("search_document"), 2);
        co_await replacement->close();
    });
}

// Polls for up to 150 tries of 20 ms, about three seconds. It accepts a total above the expected
// one, so callers that need an exact number must check it afterwards.
QCoro::Task<bool> wait_for_search_documents(PaceContext* run, long long expected) {
    for (int attempt = 0; attempt < 150; ++attempt) {
        if (traffic_snapshot(*run).at("search_document") >= expected) {
            co_return true;
        }
        co_await QCoro::sleepFor(std::chrono::milliseconds(20));
    }
    co_return false;
}

TEST_F(MeterBrowserTest, TabsTheClientDidNotOpenAreMeteredToo) {
    run_.request_meter->attach(*browser()->default_context());
    run_coro([this]() -> QCoro::Task<> {
        co_await page_->goto_url(results_url(1));
        const TrafficSnapshot first = traffic_snapshot(run_);
        EXPECT_EQ(first.at("search_document"), 1);

        // A popup the page's own script opens, on a real click.
        co_await page_->evaluate(R"(() => {
          const link = document.createElement('button');
          link.id = 'open-popup';
          link.textContent = 'open';
          link.onclick = () => window.openResults(2);
          document.body.prepend(link);
        })");
        // Chromium blocks window.open without a user gesture, so the popup needs a click sent as
        // input and not a call from a script.
        co_await page_->click("#open-popup");
        const bool popup_counted = co_await wait_for_search_documents(&run_, 2);
        EXPECT_TRUE(popup_counted);

        // A tab the browser opens, past the client's page objects.
        json created = json::object();
        created["url"] = results_url(3);
        // The command goes to the browser itself and not through new_page, so the client first
        // learns of this tab from the browser.
        const json target = co_await browser()->send("Target.createTarget", created);
        const bool browser_tab_counted = co_await wait_for_search_documents(&run_, 3);
        EXPECT_TRUE(browser_tab_counted);

        // The waits accept larger totals, so the exact numbers are checked here: the first tab,
        // the popup and the browser's tab loaded one document each.
        const TrafficSnapshot end = traffic_snapshot(run_);
        EXPECT_EQ(end.at("search_document"), 3);
        EXPECT_EQ(end.at("document"), 3);
        // Both foreign tabs are the client's tabs now: listed and closable like its own.
        std::vector<std::shared_ptr<cdp::Page>> pages = co_await browser()->default_context()->pages();
        int foreign = 0;
        for (const auto& page : pages) {
            const std::string address = co_await page->url();
            // The first tab shows the same address, so it is left out by comparing pointers.
            // Closing tabs inside the loop does not disturb it, as it walks a local list.
            if (page != page_ && address.find("/search/all") != std::string::npos) {
                ++foreign;
                co_await page->close();
            }
        }
        EXPECT_EQ(foreign, 2);
        EXPECT_FALSE(target.value("targetId", std::string()).empty());
    });
}

}  // namespace
}  // namespace tallyo::engine
