// The simulator over HTTP: documents, the search API, faults, ground truth, the log, the executable.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QCoro/QCoroTimer>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>

#include "http_client.h"
#include "page_markup.h"
#include "site_server.h"
#include "support/coro_test.h"

namespace tallyo::site {
namespace {

using nlohmann::json;
using tallyo::test::run_coro;
using test::http_get;
using test::http_post;
using test::HttpAnswer;

// Default keyword for results(). The scenarios that name this keyword spell it out again inside
// their JSON, so changing it here alone would leave those faults and plants matching nothing.
const QString kKeyword = QStringLiteral("무선 이어폰");

// The page state embedded in a results document.
json page_state(const std::string& html) {
    // The opening tag is matched byte for byte, attribute order included, so a reordered tag
    // counts as no state at all.
    const std::string open = "<script id=\"__NEXT_DATA__\" type=\"application/json\">";
    const auto start = html.find(open);
    // A document without the script gives a null json, which the restriction test relies on to
    // tell a replaced page from a results page.
    if (start == std::string::npos) {
        return json();
    }
    // The closing tag is searched from the opening one onwards, so earlier scripts do not matter.
    // Parsing runs with exceptions off: malformed text gives a discarded value instead of a throw
    // inside the coroutine.
    const auto end = html.find("</script>", start);
    return json::parse(html.substr(start + open.size(), end - start - open.size()), nullptr, false);
}

// Recognises both ad markers in use: a boolean isAd, or the string "Y" under ad. The defaults
// apply when a key is missing; a present key of another type makes value() throw.
bool advertised(const json& record) {
    return record.value("isAd", false) == true || record.value("ad", "") == "Y";
}

// The first product id under the search API's id keys, the way the engine converts records.
std::string first_id(const json& record) {
    // Order matters: the first key holding a usable id wins, even if later keys hold other ids.
    static const std::vector<std::string> keys{
        "nvMid",           "nvmid",         "mid",           "productId",     "productID",
        "productNo",       "productNumber", "catalogId",     "catalogID",     "catalogNo",
        "itemId",          "itemNo",        "mallProductId", "mallProductNo", "channelProductNo",
        "channelProductId"};
    for (const std::string& key : keys) {
        if (!record.contains(key)) {
            continue;
        }
        // A scalar is wrapped in a one-element vector so that single values and arrays share the
        // loop below.
        std::vector<json> values =
            record[key].is_array() ? record[key].get<std::vector<json>>() : std::vector<json>{record[key]};
        for (const json& value : values) {
            // Unsigned integers are turned into text. Null, negative numbers, fractions and
            // objects become an empty string, which the length check then rejects.
            const std::string text = value.is_string() ? value.get<std::string>()
                                     : value.is_number_unsigned()
                                         ? std::to_string(value.get<unsigned long long>())
                                         : std::string();
            // An id is 6 to 15 decimal digits: "12345" is too short and "12345a" has a letter. A
            // rejected value does not end the search; the next array element or key is tried, so
            // ["abc", "1234567"] gives "1234567".
            if (text.size() >= 6 && text.size() <= 15 &&
                text.find_first_not_of("0123456789") == std::string::npos) {
                return text;
            }
        }
    }
    // Empty means that no key held a usable id. The search API test counts these records instead
    // of comparing them.
    return {};
}

// Drops the ads and keeps list order, so index i holds the organic product at position i + 1 of
// the page. A record without a string under "id" throws.
std::vector<std::string> organic_ids(const json& list) {
    std::vector<std::string> ids;
    for (const json& record : list) {
        if (!advertised(record)) {
            ids.push_back(record.at("id").get<std::string>());
        }
    }
    return ids;
}

// googletest builds a new fixture object for each test, so log entries, counters and a pending
// challenge do not carry over from one test to the next.
class SiteHttp : public ::testing::Test {
  protected:
    // A zero from start() is treated as failure, and the fatal assertion keeps the test body from
    // running without a server.
    void SetUp() override { ASSERT_NE(server_.start(), 0); }

    QString url(const QString& path) const { return server_.origin() + path; }
    QString results(const QString& path, int page, int size, const QString& keyword = kKeyword) const {
        return test::results_url(server_.origin(), path, keyword, page, size);
    }
    // Tests call this before their first request, so that a fault's "document":1 or "api_call":1
    // lines up with the first matching request in the test body. Malformed JSON text throws in
    // json::parse.
    void load(const char* scenario) {
        server_.site().set_scenario(Scenario::from_json(json::parse(scenario)));
    }

    // The server lives in the test process, so tests can inspect server_.site() directly as well
    // as over HTTP. Being declared first, it is destroyed after the network manager that talks to
    // it.
    SiteServer server_;
    QNetworkAccessManager network_;
};

// Compares the pages with one truth list fetched beforehand, across three page sizes and both
// first and later pages, so a wrong page offset shows up as a mismatch at a given rank.
TEST_F(SiteHttp, DocumentsHoldTheTruthRanksForEveryPageSize) {
    run_coro([this]() -> QCoro::Task<> {
        const HttpAnswer truth_answer =
            co_await http_get(&network_, url("/__control/truth?query=") + QUrl::toPercentEncoding(kKeyword));
        const json truth = truth_answer.json();
        EXPECT_EQ(truth.at("organic").size(), 1200u);
        struct Case {
            int size;
            int page;
        };
        for (const Case& item :
             {Case{40, 1}, Case{40, 2}, Case{80, 1}, Case{80, 3}, Case{120, 1}, Case{120, 4}}) {
            const HttpAnswer answer =
                co_await http_get(&network_, results("/search/all", item.page, item.size));
            EXPECT_EQ(answer.status, 200);
            const json state = page_state(answer.text());
            const json& list = state["props"]["pageProps"]["initialState"]["products"]["list"];
            const std::vector<std::string> ids = organic_ids(list);
            EXPECT_EQ(static_cast<int>(ids.size()), item.size) << item.size << "/" << item.page;
            for (std::size_t index = 0; index < ids.size(); ++index) {
                // Ranks start at 1 and run on across pages. Page 3 of size 80 at index 0 gives 2 *
                // 80 + 0 + 1 = 161, which is truth entry 160 because the array starts at 0.
                const int rank = (item.page - 1) * item.size + static_cast<int>(index) + 1;
                EXPECT_EQ(ids[index], truth["organic"][rank - 1]["mid"].get<std::string>())
                    << "rank " << rank;
            }
            // The page size counts organic products alone; the ads come on top of it, and one of
            // them opens the list.
            EXPECT_GT(list.size(), ids.size()) << "advertisements are part of the page";
            EXPECT_TRUE(advertised(list.front()));
            EXPECT_EQ(state["runtimeConfig"]["pagingIndex"], item.page);
        }
    });
}

TEST_F(SiteHttp, SearchApiAnswersCarryConvertibleIdsAndAdMarkers) {
    run_coro([this]() -> QCoro::Task<> {
        // Page 3 of size 40 covers organic ranks 81 to 120, which is where the offset of 80 below
        // comes from.
        const HttpAnswer answer = co_await http_get(&network_, results("/api/search/all", 3, 40));
        EXPECT_EQ(answer.status, 200);
        EXPECT_TRUE(answer.content_type.startsWith("application/json"));
        const json body = answer.json();
        const json& products = body["shoppingResult"]["products"];
        // The expected ranking is taken straight from the simulator object, not through the truth
        // endpoint.
        const Catalogue truth = server_.site().catalogue(kKeyword.toStdString());
        int organic = 0;
        int without_id = 0;
        for (const json& record : products) {
            // Organic records may still carry an adId key with an empty value. Null, "", 0 and
            // false all count as no ad id, and the result must agree with the markers that
            // advertised() reads.
            const bool ad_id = record.contains("adId") && !record["adId"].is_null() && record["adId"] != "" &&
                               record["adId"] != 0 && record["adId"] != false;
            EXPECT_EQ(ad_id, advertised(record)) << record.dump();
            if (ad_id) {
                continue;
            }
            ++organic;
            const std::string id = first_id(record);
            // organic has already been incremented, so the first organic record looks up rank 80 +
            // 1 = 81. Ads skip this step and therefore do not shift the ranks.
            const std::string& mid = truth.organic(80 + organic).mid;
            // A record without a usable id still takes up its rank, so the following records stay
            // aligned with the truth.
            if (id.empty()) {
                ++without_id;
            } else {
                EXPECT_EQ(id, mid) << record.dump();
            }
            EXPECT_TRUE(record.contains("productTitle") || record.contains("title") ||
                        record.contains("name"));
        }
        EXPECT_EQ(organic, 40);
        // Up to 3 of the 40 organic records may lack a convertible id; more than that fails.
        EXPECT_LE(without_id, 3);
    });
}

class RestrictionPhrases : public SiteHttp, public ::testing::WithParamInterface<int> {};

// Phrase numbers in a scenario start at 1 while the array starts at 0, so phrase 5 is
// kRestrictionPhrases[4].
TEST_P(RestrictionPhrases, ReplaceTheSelectedDocument) {
    const int phrase = GetParam();
    load(
        ("{\"faults\":[{\"kind\":\"restriction\",\"document\":1,\"phrase\":" + std::to_string(phrase) + "}]}")
            .c_str());
    run_coro([this, phrase]() -> QCoro::Task<> {
        const HttpAnswer restricted = co_await http_get(&network_, results("/search/all", 1, 80));
        EXPECT_EQ(restricted.status, 403);
        EXPECT_NE(restricted.text().find(kRestrictionPhrases[static_cast<std::size_t>(phrase - 1)]),
                  std::string::npos);
        EXPECT_TRUE(page_state(restricted.text()).is_null());
        // The other five phrases must be absent, which proves that the scenario's number selected
        // the text.
        for (int other = 1; other <= 6; ++other) {
            if (other != phrase) {
                EXPECT_EQ(restricted.text().find(kRestrictionPhrases[static_cast<std::size_t>(other - 1)]),
                          std::string::npos);
            }
        }
        // The fault names document 1, so the same request sent again is document 2 and gets the
        // normal page.
        const HttpAnswer normal = co_await http_get(&network_, results("/search/all", 1, 80));
        EXPECT_EQ(normal.status, 200);
        EXPECT_FALSE(page_state(normal.text()).is_null());
    });
}

// Range excludes its end, so this runs phrases 1 to 6, the same span as the loop in the test.
INSTANTIATE_TEST_SUITE_P(EachPhrase, RestrictionPhrases, ::testing::Range(1, 7));

TEST_F(SiteHttp, RestrictedSearchApiCallAnswersWithTheTexts) {
    // A phrase list puts several texts into one answer. For an API call they arrive in the
    // "message" field of a JSON body, not in an HTML page.
    load(R"({"faults":[{"kind":"restriction","api_call":1,"phrase":[5,6]}]})");
    run_coro([this]() -> QCoro::Task<> {
        const HttpAnswer answer = co_await http_get(&network_, results("/api/search/all", 2, 40));
        EXPECT_EQ(answer.status, 403);
        const std::string message = answer.json().value("message", "");
        EXPECT_NE(message.find(kRestrictionPhrases[4]), std::string::npos);
        EXPECT_NE(message.find(kRestrictionPhrases[5]), std::string::npos);
    });
}

TEST_F(SiteHttp, SearchApiAnswers418OnTheSelectedCallOnly) {
    load(R"({"faults":[{"kind":"api_418","keyword":"무선 이어폰","api_call":2}]})");
    run_coro([this]() -> QCoro::Task<> {
        std::vector<int> statuses;
        // The fault selects by call order, not by page number: page 2 is call 1, page 3 is call 2
        // and gets the 418, page 4 is call 3.
        for (int page : {2, 3, 4}) {
            statuses.push_back((co_await http_get(&network_, results("/api/search/all", page, 40))).status);
        }
        statuses.push_back(
            (co_await http_get(&network_, results("/api/search/all", 2, 40, "다른 검색어"))).status);
        EXPECT_EQ(statuses, (std::vector<int>{200, 418, 200, 200}));
        const json log = (co_await http_get(&network_, url("/__control/log?kind=api"))).json();
        EXPECT_EQ(log["entries"].size(), 4u);
        // The size is checked again by hand because the ASSERT macros use a plain return, which a
        // coroutine may not contain. Leaving here avoids indexing entries that do not exist.
        if (log["entries"].size() != 4u) {
            co_return;
        }
        EXPECT_EQ(log["entries"][1]["status"], 418);
        EXPECT_EQ(log["entries"][1]["fault"], "api_418");
        EXPECT_EQ(log["entries"][1]["page"], 3);
    });
}

TEST_F(SiteHttp, SecurityChallengeReplacesResultsUntilCleared) {
    load(R"({"faults":[{"kind":"security","document":1}]})");
    run_coro([this]() -> QCoro::Task<> {
        const HttpAnswer first = co_await http_get(&network_, results("/search/all", 1, 40));
        EXPECT_EQ(first.status, 302);
        // The requested address travels percent-encoded in rtnUrl, so that the challenge page can
        // lead back to the same search.
        EXPECT_TRUE(first.location.startsWith("/security/check?rtnUrl=%2Fsearch%2Fall%3Fquery%3D"))
            << first.location.toStdString();

        const HttpAnswer challenge = co_await http_get(&network_, url(QString::fromUtf8(first.location)));
        EXPECT_EQ(challenge.status, 200);
        for (const char* text :
             {"보안 확인을 완료해 주세요", "실제 사용자인지 확인하여", "빈 칸을 채워주세요",
              "영수증의 가게 위치는", "name=\"captcha\"", ">확인</button>"}) {
            EXPECT_NE(challenge.text().find(text), std::string::npos) << text;
        }
        // The fault names document 1, yet the second document is redirected too: once raised, the
        // challenge holds until it is cleared. API calls get a JSON 403 in the meantime instead of
        // a redirect.
        EXPECT_EQ((co_await http_get(&network_, results("/search/all", 1, 40))).status, 302);
        const HttpAnswer api = co_await http_get(&network_, results("/api/search/all", 2, 40));
        EXPECT_EQ(api.status, 403);
        EXPECT_EQ(api.json().value("errorCode", ""), "CAPTCHA");
        // The default is the opposite of the expected value, so a missing "cleared" key fails the
        // check. The later check after clearing uses false for the same reason.
        EXPECT_FALSE((co_await http_get(&network_, url("/security/status"))).json().value("cleared", true));

        EXPECT_EQ((co_await http_post(&network_, url("/__control/security/clear"), "{}")).status, 200);
        EXPECT_TRUE((co_await http_get(&network_, url("/security/status"))).json().value("cleared", false));
        // With the challenge cleared, the same check address no longer shows the form but
        // redirects to the decoded return address.
        const HttpAnswer back = co_await http_get(&network_, url(QString::fromUtf8(first.location)));
        EXPECT_EQ(back.status, 302);
        EXPECT_TRUE(back.location.startsWith("/search/all?query=")) << back.location.toStdString();
        const HttpAnswer results_again = co_await http_get(&network_, results("/search/all", 1, 40));
        EXPECT_EQ(results_again.status, 200);
        // A solved challenge leaves hidden markup behind, as the real page does.
        EXPECT_NE(results_again.text().find("style=\"display:none\"><p>보안 확인을 완료해 주세요"),
                  std::string::npos);
    });
}

TEST_F(SiteHttp, SecurityAnswerClearsOnlyWhenRight) {
    load(R"({"security_answer":"7","faults":[{"kind":"security","document":1}]})");
    run_coro([this]() -> QCoro::Task<> {
        EXPECT_EQ((co_await http_get(&network_, results("/search/all", 1, 40))).status, 302);
        EXPECT_FALSE((co_await http_post(&network_, url("/security/verify"), R"({"answer":"8"})"))
                         .json()
                         .value("ok", true));
        EXPECT_TRUE(server_.site().security_pending());
        // A wrong answer leaves the challenge pending, so a second try is possible. Spaces around
        // the right answer are ignored: " 7 " matches "7".
        EXPECT_TRUE((co_await http_post(&network_, url("/security/verify"), R"({"answer":" 7 "})"))
                        .json()
                        .value("ok", false));
        EXPECT_FALSE(server_.site().security_pending());
    });
}

TEST_F(SiteHttp, ChallengeReturnAddressStaysOnThisSite) {
    load(R"({"faults":[{"kind":"security","document":1}]})");
    run_coro([this]() -> QCoro::Task<> {
        (void)co_await http_get(&network_, results("/search/all", 1, 40));
        // Decoded, the three targets are an absolute address on another host, one starting with
        // two slashes, and one starting with a slash and a backslash, which browsers read like two
        // slashes. Each must fall back to "/".
        for (const char* target :
             {"https%3A%2F%2Felsewhere.test%2F", "%2F%2Felsewhere.test", "%2F%5Celsewhere"}) {
            const HttpAnswer page = co_await http_get(&network_, url("/security/check?rtnUrl=") + target);
            EXPECT_NE(page.text().find("window.__captchaReturn=\"/\";"), std::string::npos) << target;
        }
    });
}

TEST_F(SiteHttp, LogCountsDocumentsAndApiCallsPerKeyword) {
    run_coro([this]() -> QCoro::Task<> {
        (void)co_await http_get(&network_, results("/search/all", 1, 80));
        (void)co_await http_get(&network_, results("/api/search/all", 2, 80));
        (void)co_await http_get(&network_, results("/api/search/all", 3, 80));
        (void)co_await http_get(&network_, results("/search/all", 1, 40, "텀블러"));
        (void)co_await http_get(
            &network_, url("/search/all?pagingIndex=1&query=%ED%85%80%EB%B8%94%EB%9F%AC&pagingSize=40"));
        (void)co_await http_get(&network_,
                                url("/static/css/search.") + QString::fromUtf8(kBuildId.data()) + ".css");

        // Six requests were made: one document and two API calls for the default keyword, two
        // documents for the other keyword, and a stylesheet that counts as "other".
        const RequestLog& log = server_.site().log();
        EXPECT_EQ(log.count("document", kKeyword.toStdString()), 1);
        EXPECT_EQ(log.count("api", kKeyword.toStdString()), 2);
        EXPECT_EQ(log.count("document", "텀블러"), 2);
        EXPECT_EQ(log.count("other"), 1);

        const json documents =
            (co_await http_get(&network_,
                               url("/__control/log?kind=document&query=%ED%85%80%EB%B8%94%EB%9F%AC")))
                .json();
        EXPECT_EQ(documents["entries"].size(), 2u);
        if (documents["entries"].size() != 2u) {
            co_return;
        }
        // The first entry was built by results() and the second came from the hand-written query
        // with its parameters in another order. Both count as documents; the canonical flag tells
        // them apart.
        EXPECT_TRUE(documents["entries"][0]["canonical"].get<bool>());
        EXPECT_FALSE(documents["entries"][1]["canonical"].get<bool>());
        // Taking the sequence number of the first of the two documents leaves the second document
        // and the stylesheet, hence 2 entries. The control request made just before is not among
        // them.
        const long long after = documents["entries"][0]["seq"].get<long long>();
        const json later =
            (co_await http_get(&network_, url("/__control/log?after=") + QString::number(after))).json();
        EXPECT_EQ(later["entries"].size(), 2u);
        const json state = (co_await http_get(&network_, url("/__control/state"))).json();
        EXPECT_EQ(state["keywords"]["텀블러"]["documents"], 2);
        EXPECT_EQ(state["keywords"][kKeyword.toStdString()]["api_calls"], 2);

        EXPECT_EQ((co_await http_post(&network_, url("/__control/log/clear"), "{}")).status, 200);
        EXPECT_TRUE(server_.site().log().entries().empty());
    });
}

TEST_F(SiteHttp, RejectsMalformedResultsRequests) {
    run_coro([this]() -> QCoro::Task<> {
        // An unsupported page size, page 0 and a missing query are each refused with 400.
        EXPECT_EQ((co_await http_get(&network_, results("/search/all", 1, 50))).status, 400);
        EXPECT_EQ((co_await http_get(&network_, results("/api/search/all", 0, 40))).status, 400);
        EXPECT_EQ((co_await http_get(&network_, url("/search/all?pagingIndex=1&pagingSize=40"))).status, 400);
        // The two refused document requests appear in the log but leave the document counter at 0,
        // so a malformed request does not use up the number that a fault waits for.
        EXPECT_TRUE(server_.site().log().count("document") == 2 &&
                    server_.site().state_json()["documents"] == 0);
    });
}

TEST_F(SiteHttp, DelayedAnswersDoNotHoldUpOthers) {
    // The ordinary API delay is set to zero, so the fault's 1500 ms is the delay being measured.
    load(R"({"api_delay_ms":[0,0],"faults":[{"kind":"api_delay","api_call":1,"delay_ms":1500}]})");
    run_coro([this]() -> QCoro::Task<> {
        QElapsedTimer clock;
        clock.start();
        // A QCoro task starts running when it is created, so the slow request is under way before
        // the document is asked for. Awaiting it here would make the two requests sequential and
        // the timing meaningless.
        QCoro::Task<HttpAnswer> slow = http_get(&network_, results("/api/search/all", 2, 40));
        const HttpAnswer document = co_await http_get(&network_, results("/search/all", 1, 40));
        const qint64 document_ms = clock.elapsed();
        const HttpAnswer api = co_await slow;
        const qint64 api_ms = clock.elapsed();
        EXPECT_EQ(document.status, 200);
        EXPECT_EQ(api.status, 200);
        EXPECT_LT(document_ms, 1000);
        // The lower bound leaves 50 ms of slack under the configured delay, while the document has
        // to arrive well before it, in under 1000 ms.
        EXPECT_GE(api_ms, 1450);
        // The API call is the first log entry although its answer came last: entries keep the
        // order of the requests, not of the answers.
        EXPECT_EQ(server_.site().log().entries().front().delay_ms, 1500);
    });
}

TEST_F(SiteHttp, StalledAnswerWaitsForTheNextSearchApiCall) {
    load(
        R"({"api_delay_ms":[0,0],"faults":[{"kind":"stall","api_call":1},{"kind":"stall","api_call":3,"mode":"no_render"}]})");
    run_coro([this]() -> QCoro::Task<> {
        QCoro::Task<HttpAnswer> stalled = http_get(&network_, results("/api/search/all", 3, 40), 8000);
        // Gives the request time to reach the server; checked at once, there might be no pending
        // answer yet.
        co_await QCoro::sleepFor(std::chrono::milliseconds(400));
        EXPECT_EQ(server_.pending_answers(), 1);
        // A held answer is already logged, with status 0. The same entry later changes to 200 when
        // the answer is released.
        EXPECT_EQ(server_.site().log().entries().back().status, 0);
        // This second API call is what releases the first one. It has no fault of its own and is
        // answered normally.
        const HttpAnswer next = co_await http_get(&network_, results("/api/search/all", 1, 40));
        EXPECT_EQ(next.status, 200);
        const HttpAnswer released = co_await stalled;
        EXPECT_EQ(released.status, 200);
        EXPECT_EQ(server_.pending_answers(), 0);
        EXPECT_EQ(server_.site().log().entries().front().status, 200);
        EXPECT_EQ(server_.site().log().entries().front().fault, "stall");

        // The third call stalls in "no_render" mode: the answer arrives without waiting for
        // another call, and the hold is signalled through list_hold.
        const HttpAnswer no_render = co_await http_get(&network_, results("/api/search/all", 3, 40));
        EXPECT_EQ(no_render.status, 200);
        EXPECT_EQ(no_render.list_hold, "1");
    });
}

TEST_F(SiteHttp, PlantedProductMovesBetweenRequests) {
    load(R"({"keywords":{"무선 이어폰":{"plants":[
        {"mid":"998877665544","rank":12,"carrier":"framework_props","moves":[{"after":1,"rank":14}]}]}}})");
    run_coro([this]() -> QCoro::Task<> {
        // Gives the rank of the planted product starting at 1. If it is absent, find returns the
        // end and the result is the list size plus 1, such as 41 for 40 products, which matches
        // neither expected rank.
        const auto rank_in = [](const json& list) {
            const std::vector<std::string> ids = organic_ids(list);
            return static_cast<int>(std::find(ids.begin(), ids.end(), "998877665544") - ids.begin()) + 1;
        };
        const HttpAnswer first = co_await http_get(&network_, results("/search/all", 1, 40));
        EXPECT_EQ(rank_in(page_state(first.text())["props"]["pageProps"]["initialState"]["products"]["list"]),
                  12);
        // The move takes effect after one request, and the document above was that request. This
        // API call therefore already sees rank 14, which shows that both kinds of request advance
        // the same count.
        const HttpAnswer second = co_await http_get(&network_, results("/api/search/all", 1, 40));
        EXPECT_EQ(rank_in(second.json()["shoppingResult"]["products"]), 14);

        const QString truth =
            url("/__control/truth?query=") + QUrl::toPercentEncoding(kKeyword) + "&max_rank=20";
        // With request=1 the truth is given as it stood for the first request; without it, the
        // current ranking is returned. Rank 12 is index 11 and rank 14 is index 13.
        const json at_first = (co_await http_get(&network_, truth + "&request=1")).json();
        const json latest = (co_await http_get(&network_, truth)).json();
        EXPECT_EQ(at_first["organic"][11]["mid"], "998877665544");
        EXPECT_EQ(at_first["organic"][11]["carrier"], "framework_props");
        EXPECT_EQ(latest["organic"][13]["mid"], "998877665544");
        EXPECT_EQ(latest["organic"].size(), 20u);
    });
}

TEST_F(SiteHttp, ScenarioCanBeReplacedAtRunTime) {
    run_coro([this]() -> QCoro::Task<> {
        const HttpAnswer bad =
            co_await http_post(&network_, url("/__control/scenario"), R"({"faults":[{"kind":"x"}]})");
        EXPECT_EQ(bad.status, 400);
        // The error names the path of the offending field, so the message leads to the exact fault
        // entry.
        EXPECT_NE(bad.json().value("error", "").find("faults[0].kind"), std::string::npos);
        EXPECT_EQ((co_await http_post(&network_, url("/__control/scenario"), "not json")).status, 400);

        const QByteArray scenario = R"({"faults":[{"kind":"restriction","document":1,"phrase":2}]})";
        EXPECT_EQ((co_await http_post(&network_, url("/__control/scenario"), scenario)).status, 200);
        // Both sides are compared as parsed JSON, so spacing and key order in the returned text do
        // not matter.
        EXPECT_EQ((co_await http_get(&network_, url("/__control/scenario"))).json(),
                  json::parse(scenario.toStdString()));
        // The posted scenario applies to the next document without a restart.
        EXPECT_EQ((co_await http_get(&network_, results("/search/all", 1, 40))).status, 403);
    });
}

TEST(SiteExecutable, ServesTheScenarioGivenOnTheCommandLine) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath("scenario.json");
    {
        // The file sits in its own scope so that it is closed, and its contents written out,
        // before the process starts and reads it.
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(
            R"({"keywords":{"텀블러":{"plants":[{"mid":"5566778899","rank":3,"carrier":"tracking_json"}]}}})");
    }
    QProcess process;
    process.start(TALLYO_SITE_EXECUTABLE, {"--scenario", path});
    ASSERT_TRUE(process.waitForStarted(5000));
    // The executable prints its address once it is listening. Waiting for that line tells the test
    // both that requests can be sent and which port to use.
    ASSERT_TRUE(process.waitForReadyRead(5000));
    const QString line = QString::fromUtf8(process.readLine()).trimmed();
    ASSERT_TRUE(line.startsWith("tallyo-site listening on http://127.0.0.1:")) << line.toStdString();
    const QString origin = line.mid(QStringLiteral("tallyo-site listening on ").size());
    QNetworkAccessManager network;
    // Capturing by reference is fine here because origin and network belong to the test body,
    // which waits for run_coro to return.
    run_coro([&]() -> QCoro::Task<> {
        const json truth =
            (co_await http_get(&network,
                               origin + "/__control/truth?query=%ED%85%80%EB%B8%94%EB%9F%AC&max_rank=5"))
                .json();
        EXPECT_EQ(truth["organic"][2]["mid"], "5566778899");
        EXPECT_EQ(truth["organic"][2]["carrier"], "tracking_json");
    });
    // The server does not end by itself, so it is killed, then waited for so that the process is
    // gone before the QProcess and the temporary folder are destroyed.
    process.kill();
    process.waitForFinished(5000);
}

TEST(SiteExecutable, RefusesAnUnreadableScenario) {
    QProcess process;
    process.start(TALLYO_SITE_EXECUTABLE, {"--scenario", "/nonexistent/scenario.json"});
    // The executable must give up by itself instead of serving without a scenario. The exit code
    // has a meaning only once the process has finished.
    ASSERT_TRUE(process.waitForFinished(5000));
    EXPECT_EQ(process.exitCode(), 1);
    EXPECT_TRUE(process.readAllStandardError().contains("cannot read scenario"));
}

}  // namespace
}  // namespace tallyo::site
