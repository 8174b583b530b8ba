// Network events, response bodies and URL blocking of a real tab.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "browser_test.h"
#include "cdp/browser.h"
#include "cdp/browser_context.h"
#include "cdp/errors.h"
#include "cdp/page.h"
#include "cdp/session.h"
#include "support/coro_test.h"

namespace tallyo::cdp::test {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using tallyo::test::run_coro;

// Checks what a real tab reports about its network traffic, using pages and JSON answers from the
// test's own HTTP server. record() subscribes to the page and its context and collects events into
// vectors; a test then navigates or calls a function in the page, picks events by a part of their
// URL, and uses their request id to match them or to read the body. Subscriptions and vectors last
// for the whole test, so tests that make several passes clear them in between.
class CdpNetworkTest : public BrowserTest {
  protected:
    void SetUp() override {
        BrowserTest::SetUp();
        // The extra brace level around the product makes "products" an array of one object, which
        // later checks read as products[0].
        server().add_json(
            QStringLiteral("/cdp-test/items.json"),
            json{{"shoppingResult", {{"products", {{{"id", "1"}, {"title", "무선 이어폰"}}}}}}});
        // An error status with a JSON body: fetch resolves for a 418 as well, so the status and
        // the body can both be checked.
        server().add_json(QStringLiteral("/cdp-test/teapot.json"), json{{"error", "I'm a teapot"}}, 418);
        // This address would answer normally, so a failed load in the blocking test comes from the
        // block and not from a missing page.
        server().add_json(QStringLiteral("/cdp-test/blocked/data.json"), json{{"reached", true}});
    }

    // Every request and response this tab and its context report while the test runs.
    void record() {
        // The callbacks capture the fixture and append to its vectors. Calling record() again
        // without clearing subscriptions_ would store each event twice.
        subscriptions_.push_back(
            page_->on_request([this](const RequestEvent& event) { requests_.push_back(event); }));
        subscriptions_.push_back(
            page_->on_response([this](const ResponseEvent& event) { responses_.push_back(event); }));
        subscriptions_.push_back(page_->on_loading_failed(
            [this](const LoadingFailedEvent& event) { failures_.push_back(event); }));
        subscriptions_.push_back(page_->context()->on_response(
            [this](const ResponseEvent& event) { context_responses_.push_back(event); }));
    }

    // Returns the first match in order of arrival, or null. The pointer leads into the vector, so
    // it is good until that vector grows or is cleared.
    template <typename Event>
    static const Event* find_by_url(const std::vector<Event>& events, const std::string& part) {
        const auto it = std::find_if(events.begin(), events.end(), [&](const Event& event) {
            return event.url.find(part) != std::string::npos;
        });
        return it == events.end() ? nullptr : &*it;
    }

    std::vector<Subscription> subscriptions_;
    std::vector<RequestEvent> requests_;
    std::vector<ResponseEvent> responses_;
    std::vector<ResponseEvent> context_responses_;
    std::vector<LoadingFailedEvent> failures_;
};

TEST_F(CdpNetworkTest, TheDocumentRequestIsAMainFrameNavigation) {
    run_coro([this]() -> QCoro::Task<> {
        record();
        const std::string url = fixture_url(QStringLiteral("network.html")).toStdString();
        co_await page_->goto_url(url);
        const RequestEvent* document = find_by_url(requests_, "network.html");
        EXPECT_NE(document, nullptr);
        // The ASSERT macros contain a plain return, which a coroutine does not allow, so a null
        // result is reported by EXPECT and followed by co_return.
        if (document == nullptr) {
            co_return;
        }
        EXPECT_EQ(document->resource_type, "document");
        EXPECT_EQ(document->method, "GET");
        EXPECT_TRUE(document->is_navigation_request);
        EXPECT_TRUE(document->is_main_frame);
        EXPECT_EQ(document->target_id, page_->target_id());
        // The event refers to its page weakly, so it has to be locked before it can be compared.
        EXPECT_EQ(document->page.lock(), page_);
        const ResponseEvent* response = find_by_url(responses_, "network.html");
        EXPECT_TRUE(response != nullptr && response->status == 200 && response->resource_type == "document");
    });
}

TEST_F(CdpNetworkTest, XhrAndFetchReportTypeStatusAndAJsonBody) {
    struct Case {
        // Name of a function in the fixture page; it takes the path and its result is the HTTP
        // status.
        const char* call;
        const char* path;
        const char* type;
        int status;
        json body;
    };
    const std::vector<Case> cases{
        {"load", "/cdp-test/items.json?query=%EC%9D%B4%EC%96%B4%ED%8F%B0&pagingIndex=2", "fetch", 200,
         json{{"shoppingResult", {{"products", {{{"id", "1"}, {"title", "무선 이어폰"}}}}}}}},
        {"loadWithXhr", "/cdp-test/items.json?via=xhr", "xhr", 200,
         json{{"shoppingResult", {{"products", {{{"id", "1"}, {"title", "무선 이어폰"}}}}}}}},
        {"load", "/cdp-test/teapot.json", "fetch", 418, json{{"error", "I'm a teapot"}}},
    };
    run_coro([this, cases]() -> QCoro::Task<> {
        record();
        co_await page_->goto_url(fixture_url(QStringLiteral("network.html")).toStdString());
        for (const auto& test_case : cases) {
            // Cleared before each call so that the first match belongs to this case and not to an
            // earlier one or to the page load.
            responses_.clear();
            context_responses_.clear();
            requests_.clear();
            // For the first case this gives "(path) => load(path)"; the path itself travels as an
            // argument and needs no quoting in the script.
            const std::string script = std::string("(path) => ") + test_case.call + "(path)";
            const json status = co_await page_->evaluate(script, json(test_case.path));
            EXPECT_EQ(status, json(test_case.status)) << test_case.path;

            const RequestEvent* request = find_by_url(requests_, test_case.path);
            const ResponseEvent* response = find_by_url(responses_, test_case.path);
            EXPECT_TRUE(request != nullptr && response != nullptr) << test_case.path;
            // Goes on to the next case, so one missing event does not hide the results of the
            // others.
            if (request == nullptr || response == nullptr) {
                continue;
            }
            EXPECT_EQ(request->url, server().url(QString::fromUtf8(test_case.path)).toStdString());
            EXPECT_EQ(request->resource_type, test_case.type) << test_case.path;
            EXPECT_FALSE(request->is_navigation_request);
            EXPECT_EQ(response->request_id, request->request_id);
            EXPECT_EQ(response->status, test_case.status) << test_case.path;
            EXPECT_EQ(response->resource_type, test_case.type) << test_case.path;
            EXPECT_EQ(response->mime_type, "application/json") << test_case.path;
            // The context hears its tab's responses too.
            EXPECT_NE(find_by_url(context_responses_, test_case.path), nullptr) << test_case.path;

            const json body = co_await page_->response_body_json(response->request_id, milliseconds(5000));
            EXPECT_EQ(body, test_case.body) << test_case.path;
        }
    });
}

TEST_F(CdpNetworkTest, ABodyReaderStartedFromTheResponseEventGetsTheWholeBody) {
    run_coro([this]() -> QCoro::Task<> {
        co_await page_->goto_url(fixture_url(QStringLiteral("network.html")).toStdString());
        // As a request meter does: start reading inside the response callback, without waiting there.
        std::vector<std::unique_ptr<QCoro::Task<json>>> readers;
        auto page = page_;
        auto subscription = page_->on_response([&readers, page](const ResponseEvent& event) {
            if (event.url.find("items.json") != std::string::npos) {
                // Calling the function starts the read at once. The response event can come before
                // the whole body has arrived, so the reader has to wait for the rest by itself.
                readers.push_back(
                    std::make_unique<QCoro::Task<json>>(page->response_body_json(event.request_id)));
            }
        });
        co_await page_->evaluate("(path) => load(path)", json("/cdp-test/items.json?from=callback"));
        EXPECT_EQ(readers.size(), 1u);
        if (readers.empty()) {
            co_return;
        }
        // Moves the task out of its pointer, as a QCoro task cannot be copied.
        const json body = co_await std::move(*readers.front());
        EXPECT_EQ(body["shoppingResult"]["products"][0]["title"], "무선 이어폰");
    });
}

TEST_F(CdpNetworkTest, ABodyThatIsNoJsonIsAnError) {
    run_coro([this]() -> QCoro::Task<> {
        record();
        co_await page_->goto_url(fixture_url(QStringLiteral("network.html")).toStdString());
        // The HTML document serves as the body that is no JSON.
        const ResponseEvent* document = find_by_url(responses_, "network.html");
        EXPECT_NE(document, nullptr);
        if (document == nullptr) {
            co_return;
        }
        bool thrown = false;
        try {
            co_await page_->response_body_json(document->request_id, milliseconds(5000));
        } catch (const Error& error) {
            // Looks at the text as well, so that another Error, such as a failed read, does not
            // pass for the expected one.
            thrown = std::string(error.what()).find("not JSON") != std::string::npos;
        }
        EXPECT_TRUE(thrown);
        // The raw body is there all the same.
        const QByteArray html = co_await page_->response_body(document->request_id, milliseconds(5000));
        EXPECT_TRUE(html.contains("cdp network fixture"));
    });
}

TEST_F(CdpNetworkTest, BlockedUrlPatternsStopRequestsBeforeTheyLeaveTheBrowser) {
    // The engine sets the list on a session of its own; the tab's own session works the same.
    for (const bool own_session : {false, true}) {
        run_coro([this, own_session]() -> QCoro::Task<> {
            requests_.clear();
            responses_.clear();
            failures_.clear();
            // Drops the previous pass's listeners before record() adds new ones.
            subscriptions_.clear();
            record();
            json patterns = json{{"urls", {"*.woff2*", "*/cdp-test/blocked/*"}}};
            // Stays empty when the list is set on the tab's own session; the clean-up at the end
            // goes by this.
            std::shared_ptr<Session> session;
            if (own_session) {
                session = co_await page_->new_session();
                // The Network domain is enabled per session, so the new session needs its own
                // enable before it sets the list.
                co_await session->send("Network.enable");
                co_await session->send("Network.setBlockedURLs", patterns);
            } else {
                co_await page_->send("Network.setBlockedURLs", patterns);
            }
            co_await page_->goto_url(fixture_url(QStringLiteral("network.html")).toStdString());
            // Taken after the page load, so the comparison below covers just the blocked attempt.
            const int hits_before = server().hits(QStringLiteral("/cdp-test/blocked/data.json"));
            // The second handler of then() turns the rejection into a string, so evaluate()
            // returns normally and the result can be examined.
            const json blocked = co_await page_->evaluate(
                "(path) => load(path).then(() => 'loaded', (error) => 'failed: ' + error.message)",
                json("/cdp-test/blocked/data.json"));
            // rfind with position 0 tests for a prefix: "failed: ..." gives 0, while "loaded"
            // gives npos.
            EXPECT_EQ(blocked.get<std::string>().rfind("failed", 0), 0u) << blocked.dump();
            EXPECT_EQ(server().hits(QStringLiteral("/cdp-test/blocked/data.json")), hits_before);
            EXPECT_EQ(find_by_url(responses_, "/cdp-test/blocked/"), nullptr);
            // A blocked request is still announced; a loading failure with the same request id
            // then takes the place of the response.
            const RequestEvent* request = find_by_url(requests_, "/cdp-test/blocked/");
            EXPECT_NE(request, nullptr);
            if (request != nullptr) {
                const auto failure = std::find_if(failures_.begin(), failures_.end(), [&](const auto& event) {
                    return event.request_id == request->request_id;
                });
                // "inspector" is the reason Chrome gives for URLs blocked through the DevTools
                // protocol.
                EXPECT_TRUE(failure != failures_.end() && failure->blocked_reason == "inspector")
                    << (failure == failures_.end() ? std::string("no failure event")
                                                   : failure->blocked_reason);
            }
            // Other requests pass.
            EXPECT_EQ(
                co_await page_->evaluate("(path) => load(path)", json("/cdp-test/items.json?after=block")),
                json(200));
            if (session != nullptr) {
                co_await session->detach();
            } else {
                // The tab's own session lives on, so its list must be emptied. This pass comes
                // first, and a list left behind would block the URL in the second pass whether or
                // not the extra session's list worked.
                json none = json{{"urls", json::array()}};
                co_await page_->send("Network.setBlockedURLs", none);
            }
        });
    }
}

TEST_F(CdpNetworkTest, AFrameOfAnotherSiteReportsItsTrafficAsTheTabs) {
    // 127.0.0.1 and localhost are different sites: the frame runs in a process of its own.
    server().add_page(
        QStringLiteral("/cdp-test/inner.html"),
        "<!doctype html><p>inner</p><script>fetch('/cdp-test/items.json?from=frame').then((answer) => "
        "answer.text())</script>");
    // Same server and port under another host name, which is enough to make the frame a different
    // site from the outer page at 127.0.0.1.
    const QString inner =
        server().url(QStringLiteral("/cdp-test/inner.html")).replace("127.0.0.1", "localhost");
    server().add_page(QStringLiteral("/cdp-test/outer.html"),
                      ("<!doctype html><iframe src=\"" + inner + "\"></iframe>").toUtf8());
    run_coro([this]() -> QCoro::Task<> {
        record();
        co_await page_->goto_url(server().url(QStringLiteral("/cdp-test/outer.html")).toStdString());
        // The frame's fetch runs on its own schedule and may finish after goto_url returns, so
        // this polls up to 100 times at 20 ms, about two seconds in all.
        for (int attempt = 0; attempt < 100 && find_by_url(responses_, "items.json?from=frame") == nullptr;
             ++attempt) {
            co_await page_->wait_for_timeout(milliseconds(20));
        }
        const RequestEvent* document = find_by_url(requests_, "localhost");
        EXPECT_NE(document, nullptr);
        if (document != nullptr) {
            EXPECT_EQ(document->resource_type, "document");
            EXPECT_TRUE(document->is_navigation_request);
            // The frame's document is a navigation too, so this flag is what separates it from the
            // tab's own document.
            EXPECT_FALSE(document->is_main_frame);
            EXPECT_EQ(document->target_id, page_->target_id());
        }
        const ResponseEvent* fetched = find_by_url(responses_, "items.json?from=frame");
        EXPECT_NE(fetched, nullptr);
        if (fetched != nullptr) {
            EXPECT_EQ(fetched->status, 200);
            EXPECT_NE(find_by_url(context_responses_, "items.json?from=frame"), nullptr);
            // The page is given just the request id, yet has to return a body that was loaded in
            // the frame's process.
            const json body = co_await page_->response_body_json(fetched->request_id, milliseconds(5000));
            EXPECT_EQ(body["shoppingResult"]["products"][0]["title"], "무선 이어폰");
        }
    });
}

}  // namespace
}  // namespace tallyo::cdp::test
