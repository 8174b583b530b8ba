// The simulator in a real headless Chromium: lazy rendering, carriers in the DOM, page-number
// clicks that fetch the search API and replace the list in place, stalls and faults.
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <QCoro/QCoroTimer>
#include <nlohmann/json.hpp>

#include "card_view.h"
#include "carrier.h"
#include "cdp/browser.h"
#include "cdp/browser_context.h"
#include "cdp/page.h"
#include "page_markup.h"
#include "site_server.h"
#include "support/browser_test.h"
#include "support/coro_test.h"
#include "support/test_paths.h"

namespace tallyo::site {
namespace {

using nlohmann::json;
using tallyo::test::run_coro;

// The scenario texts below spell this keyword out again as a JSON key, and both spellings must
// stay equal or the settings would not apply. It has a space and non-ASCII letters, so the
// requests also depend on correct encoding.
const std::string kKeyword = "무선 이어폰";

// A script that cannot be opened gives an empty string here and not an error, so the failure only
// shows when the page evaluates it.
std::string read_script(const char* name) {
    std::ifstream file(tallyo::test::source_dir() / "tests" / "site" / "tests" / name);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// True when `mid` occurs in `text` with no digit right before or after it.
bool holds(const std::string& text, const std::string& mid) {
    // The search resumes one character further on after a rejected hit. For mid 1234567890 in
    // "91234567890 1234567890", the first hit fails because of the 9 before it and the second one
    // is accepted.
    for (auto at = text.find(mid); at != std::string::npos; at = text.find(mid, at + 1)) {
        // The cast is needed because isdigit is undefined for negative values, which the bytes of
        // Korean text are wherever char is signed.
        const bool digit_before = at > 0 && std::isdigit(static_cast<unsigned char>(text[at - 1]));
        const auto end = at + mid.size();
        const bool digit_after = end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]));
        if (!digit_before && !digit_after) {
            return true;
        }
    }
    return false;
}

// Each test gets its own simulator next to the browser page of the base fixture. A test loads a
// scenario, drives the page as a user would, and compares the DOM with the simulator's own
// catalogue and request log.
class SiteBrowser : public tallyo::test::BrowserTest {
  protected:
    void SetUp() override {
        BrowserTest::SetUp();
        // The base fixture is set up first. A result of 0 from start means there is no port to
        // talk to, and the assertion keeps the test body from running.
        ASSERT_NE(server_.start(), 0);
    }

    // The scenario is replaced in the running simulator, so a test can switch faults between two
    // page loads without a restart.
    void load(const std::string& scenario) {
        server_.site().set_scenario(Scenario::from_json(json::parse(scenario)));
    }

    std::string results(int page, int size, const std::string& keyword = kKeyword) const {
        // The keyword is encoded exactly once, and the query has the same parameters in the same
        // order as the results address used by the plain HTTP tests.
        return server_.origin().toStdString() + "/search/all?query=" + percent_encode_times(keyword, 1) +
               "&pagingIndex=" + std::to_string(page) + "&pagingSize=" + std::to_string(size) +
               "&productSet=total&sort=rel&viewType=list";
    }

    // The script runs in the page and returns one JSON object per card in DOM order. The tests use
    // its ad flag, title, link text, attributes, markup and framework properties.
    QCoro::Task<json> read_cards() { co_return co_await page_->evaluate(read_script("card_reader.js")); }
    QCoro::Task<json> read_bar() { co_return co_await page_->evaluate(read_script("bar_reader.js")); }

    // Ads are left out because they come before the first organic card. Without them, the front
    // title belongs to the first organic rank of the page and can be compared with the catalogue
    // directly.
    static std::vector<std::string> organic_titles(const json& cards) {
        std::vector<std::string> titles;
        for (const json& card : cards) {
            if (!card["isAd"].get<bool>()) {
                titles.push_back(card["title"].get<std::string>());
            }
        }
        return titles;
    }

    // Turns the wheel until the page stops growing at its bottom; returns the wheel turns.
    QCoro::Task<int> scroll_to_bottom() {
        int turns = 0;
        // This counts consecutive looks at the bottom with an unchanged number of images, and two
        // are needed to stop. As the last count starts at -1, the first look never qualifies, so a
        // finished page is seen at least three times.
        int still = 0;
        int last_count = -1;
        while (turns < 120 && still < 2) {
            // The slack of 12 pixels lets a view that ends just short of the document's full
            // height still count as the bottom.
            const json view = co_await page_->evaluate(
                "() => ({bottom: scrollY + innerHeight >= document.documentElement.scrollHeight - 12,"
                " cards: document.querySelectorAll('img').length})");
            const bool bottom = view["bottom"].get<bool>();
            const int count = view["cards"].get<int>();
            // Either leaving the bottom or a change in the image count starts the count again,
            // because a batch rendered late makes the page longer.
            still = bottom && count == last_count ? still + 1 : 0;
            last_count = count;
            if (!bottom) {
                co_await page_->mouse_wheel(0, 600);
                ++turns;
                co_await page_->wait_for_timeout(std::chrono::milliseconds(40));
            } else {
                // No wheel turn is made at the bottom. The longer pause gives the next lazy batch
                // time to appear before the page is judged again.
                co_await page_->wait_for_timeout(std::chrono::milliseconds(300));
            }
        }
        co_return turns;
    }

    // Polls `check` every 100 ms for at most `limit`; true once it held.
    template <typename Check>
    QCoro::Task<bool> eventually(Check check, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        // The deadline is tested only between checks, so one slow check can run past the limit.
        // The check is taken by value and lives in this coroutine's frame, which keeps its
        // captures alive across the awaits.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (co_await check()) {
                co_return true;
            }
            // This sleep suspends the coroutine and lets Qt's event loop go on, where a blocking
            // sleep would hold up whatever that loop has to deliver.
            co_await QCoro::sleepFor(std::chrono::milliseconds(100));
        }
        co_return false;
    }

    // Clicks the bar's button for `page`.
    QCoro::Task<> click_page(int page) {
        const std::string selector = "[class*=\"pagination_num__\"] [class*=\"pagination_btn_page__\"]";
        // The labels are read in document order, so a position in this list is also the index that
        // the click below needs for the same selector. Comparing whole labels keeps page 1 from
        // matching 10 or 11.
        const json texts = co_await page_->evaluate(
            "(selector) => Array.from(document.querySelectorAll(selector)).map(e => e.textContent.trim())",
            selector);
        int index = -1;
        for (std::size_t at = 0; at < texts.size(); ++at) {
            if (texts[at] == std::to_string(page)) {
                index = static_cast<int>(at);
            }
        }
        // The ASSERT macros leave a function with a plain return, which a coroutine does not
        // allow. An EXPECT with an explicit condition around the click takes their place.
        EXPECT_GE(index, 0) << "no button for page " << page;
        if (index >= 0) {
            co_await page_->click(selector, index);
        }
    }

    // Only a negative status means any. Zero is a real filter that matches calls logged without an
    // HTTP status, which the stall test uses for a hanging answer.
    int api_calls(int status = -1) const {
        int count = 0;
        for (const LogEntry& entry : server_.site().log().entries()) {
            count += entry.kind == "api" && (status < 0 || entry.status == status) ? 1 : 0;
        }
        return count;
    }

    SiteServer server_;
};

class EveryVariant : public SiteBrowser, public ::testing::WithParamInterface<int> {};

TEST_P(EveryVariant, RendersEveryCardLazilyAndKeepsEachMidInItsCarrier) {
    const int variant = GetParam();
    // The variant is spliced in as a bare JSON number, so the loaded text ends in {"variant":3}}}
    // for variant 3.
    load(R"({"keywords":{"무선 이어폰":{"variant":)" + std::to_string(variant) + "}}}");
    run_coro([this]() -> QCoro::Task<> {
        // The simulator's own catalogue for the keyword is the expected result. The test reads
        // what the browser shows and compares it card by card.
        const Catalogue truth = server_.site().catalogue(kKeyword);
        const PageLayout layout = truth.page(1, 80);
        co_await page_->goto_url(results(1, 80));
        const json first = co_await read_cards();
        // The layout has 80 organic cards, so fewer than 30 right after loading shows that the
        // rest are still to be rendered.
        EXPECT_LT(organic_titles(first).size(), 30u) << "the document renders only its first cards";
        const int turns = co_await scroll_to_bottom();
        // At least four wheel steps of 600 pixels must have been needed. A page that was complete
        // or short from the start would reach its bottom sooner.
        EXPECT_GE(turns, 4);
        const json cards = co_await read_cards();
        EXPECT_EQ(cards.size(), layout.entries.size());
        // Cards and layout entries are paired by index below, so unequal lengths end the test
        // here, both to keep the index in range and to avoid a flood of mismatches.
        if (cards.size() != layout.entries.size()) {
            co_return;
        }
        for (std::size_t index = 0; index < cards.size(); ++index) {
            const PageEntry& entry = layout.entries[index];
            const json& card = cards[index];
            const std::string& mid = entry.product.mid;
            EXPECT_EQ(card["isAd"].get<bool>(), entry.ad) << "card " << index;
            EXPECT_EQ(card["title"], entry.product.title) << "card " << index;
            const std::string links = card["links"];
            const std::string attributes = card["attributes"];
            const std::string html = card["html"];
            const std::string props = card["props"];
            const std::string where =
                std::string(carrier_name(entry.product.carrier)) + " card " + std::to_string(index);
            // For an ad only the link is checked. The carrier rules below describe where an
            // organic card keeps its mid.
            if (entry.ad) {
                EXPECT_TRUE(holds(links, mid)) << where;
                continue;
            }
            // A decoy has to be in the markup, but only inside a longer run of digits. A plain
            // search for 1234567890 finds it in 91234567890, while the bounded search must not.
            for (const std::string& victim : entry.product.decoy_mids) {
                EXPECT_FALSE(holds(html, victim)) << where << " holds a decoy as a bounded number";
                EXPECT_NE(html.find(victim), std::string::npos) << where << " lost its decoy";
            }
            // Each carrier is tested both for where the mid is and, where it matters, for where it
            // is not. A reader that looks in one place only would then miss some of the cards.
            switch (entry.product.carrier) {
                case Carrier::catalog_link:
                case Carrier::nvmid_param:
                case Carrier::tracking_percent:
                case Carrier::tracking_html:
                case Carrier::tracking_json:
                    // For these five the mid is in the link text as a bounded number, so the test
                    // finds it without undoing any encoding of the link itself.
                    EXPECT_TRUE(holds(links, mid)) << where;
                    break;
                case Carrier::shadowed_nvmid: {
                    // Both must hold at once: the first occurrence is the tail of a longer number,
                    // with a digit right before it, and a later one stands by itself. Taking the
                    // first match would read the wrong number.
                    EXPECT_TRUE(holds(links, mid)) << where;
                    const auto at = links.find(mid);
                    EXPECT_TRUE(at > 0 && std::isdigit(static_cast<unsigned char>(links[at - 1]))) << where;
                    break;
                }
                case Carrier::tracking_base64:
                    // The mid is not readable anywhere in the card's markup. Instead, the link
                    // must contain the encoded form of the product's seller address, which is
                    // computed here with the simulator's own helper.
                    EXPECT_FALSE(holds(html, mid)) << where;
                    EXPECT_NE(links.find(base64_url(seller_url(entry.product))), std::string::npos) << where;
                    break;
                case Carrier::data_nv_mid:
                case Carrier::card_attr:
                    // The mid is in an attribute of the card and not in its links, so following
                    // the links alone does not give it.
                    EXPECT_FALSE(holds(links, mid)) << where;
                    EXPECT_TRUE(holds(attributes, mid)) << where;
                    break;
                case Carrier::markup_only:
                    // Neither links nor collected attributes hold the mid, yet the card's raw
                    // markup does, so only a search of the whole markup finds it.
                    EXPECT_FALSE(holds(links + attributes, mid)) << where;
                    EXPECT_TRUE(holds(html, mid)) << where;
                    break;
                case Carrier::framework_props:
                    // The mid is absent from the markup and is found only in the properties that
                    // the script reads from the card's elements.
                    EXPECT_FALSE(holds(html, mid)) << where;
                    EXPECT_TRUE(holds(props, mid)) << where;
                    break;
                case Carrier::page_state:
                    // Nothing belonging to the card reveals the mid, neither markup nor
                    // properties, so it has to come from elsewhere in the page.
                    EXPECT_FALSE(holds(html + props, mid)) << where;
                    break;
            }
        }
    });
}

TEST_P(EveryVariant, PageClickFetchesTheSearchApiOnceAndReplacesTheList) {
    const int variant = GetParam();
    // Short lazy delays of 20 to 40 ms keep the two full scrolls in this test quick.
    load(R"({"lazy":{"delay_ms":[20,40]},"keywords":{"무선 이어폰":{"variant":)" + std::to_string(variant) +
         "}}}");
    run_coro([this]() -> QCoro::Task<> {
        const Catalogue truth = server_.site().catalogue(kKeyword);
        co_await page_->goto_url(results(1, 40));
        // Cards render lazily and push the bar down; the engine reads a page whole before it
        // clicks on, so the tests do too and click a bar that no longer moves.
        co_await scroll_to_bottom();
        const json before = co_await read_cards();
        EXPECT_EQ(organic_titles(before).front(), truth.organic(1).title);
        // Some variants show the current page through a marker and others only through a selected
        // state. The marker is used when there is one, and the selected value stands in when it is
        // null.
        EXPECT_EQ((co_await read_bar())["marker"].is_null() ? (co_await read_bar())["selected"]
                                                            : (co_await read_bar())["marker"],
                  1);
        // The log is emptied after the first load, so everything counted below was caused by the
        // click. A count of 0 documents then shows that the page was not loaded again.
        server_.site().log().clear();

        co_await click_page(3);
        // Page 3 at 40 per page starts at rank 2 * 40 + 1 = 81 and ends at 120, which is the last
        // title checked below.
        const std::string expected_first = truth.organic(81).title;
        // The list changes some time after the click, so its first title is polled. The check for
        // an empty list covers a moment at which the old cards are gone and the new ones are not
        // there yet.
        const bool replaced = co_await eventually([&]() -> QCoro::Task<bool> {
            const json cards = co_await read_cards();
            const auto titles = organic_titles(cards);
            co_return !titles.empty() && titles.front() == expected_first;
        });
        EXPECT_TRUE(replaced);
        const json bar = co_await read_bar();
        EXPECT_EQ(bar["marker"].is_null() ? bar["selected"] : bar["marker"], 3) << bar.dump();
        EXPECT_NE(bar["url"].get<std::string>().find("pagingIndex=3&pagingSize=40"), std::string::npos)
            << bar.dump();

        // The replaced list is rendered lazily too, so it has to be scrolled through before its 40
        // cards can be counted.
        co_await scroll_to_bottom();
        const auto titles = organic_titles(co_await read_cards());
        EXPECT_EQ(titles.size(), 40u);
        // The size check before this does not stop the test, so an empty list is handled here
        // instead of calling back() on it.
        EXPECT_EQ(titles.empty() ? std::string() : titles.back(), truth.organic(120).title);

        const RequestLog& log = server_.site().log();
        EXPECT_EQ(log.count("document"), 0);
        // Exactly one call is allowed, including the scrolling after the click: the lazy batches
        // must come from the answer already received and not from further requests.
        EXPECT_EQ(log.count("api"), 1);
        for (const LogEntry& entry : log.entries()) {
            if (entry.kind == "api") {
                EXPECT_EQ(entry.page, 3);
                EXPECT_EQ(entry.size, 40);
                EXPECT_EQ(entry.query, kKeyword);
                EXPECT_TRUE(entry.canonical);
                EXPECT_EQ(entry.status, 200);
            }
        }
    });
}

// Range leaves out its end, so the variants run from 0 to kVariantCount - 1.
INSTANTIATE_TEST_SUITE_P(Variants, EveryVariant, ::testing::Range(0, kVariantCount));

class StallModes : public SiteBrowser, public ::testing::WithParamInterface<const char*> {};

TEST_P(StallModes, MoveTheBarButKeepTheListUntilTheNextClick) {
    const std::string mode = GetParam();
    // The stall is tied to the first API call alone, which lets the second click on the same
    // button go through normally.
    load(R"({"lazy":{"delay_ms":[20,40]},"faults":[{"kind":"stall","api_call":1,"mode":")" + mode +
         R"("}],"keywords":{"무선 이어폰":{"variant":0}}})");
    run_coro([this, mode]() -> QCoro::Task<> {
        const Catalogue truth = server_.site().catalogue(kKeyword);
        co_await page_->goto_url(results(1, 40));
        // Cards render lazily and push the bar down; the engine reads a page whole before it
        // clicks on, so the tests do too and click a bar that no longer moves.
        co_await scroll_to_bottom();
        co_await click_page(2);
        // That a list stays as it is cannot be polled for, so the test waits a fixed time, far
        // longer than the lazy delays of 20 to 40 ms, and then looks once.
        co_await page_->wait_for_timeout(std::chrono::milliseconds(1200));
        // The bar already names page 2 while the first card is still rank 1. A reader that trusts
        // the bar alone would take the old list for the new page.
        EXPECT_EQ((co_await read_bar())["marker"], 2);
        EXPECT_EQ(organic_titles(co_await read_cards()).front(), truth.organic(1).title);
        EXPECT_EQ(api_calls(), 1);
        // The modes look alike in the browser but differ in the log: a hanging call has status 0,
        // while one that is answered but not rendered has 200.
        EXPECT_EQ(api_calls(mode == "hang" ? 0 : 200), 1) << mode;

        // The button of the page that the bar already shows must still react. This second call is
        // not matched by the fault, so the list moves on to rank 41, the first of page 2.
        co_await click_page(2);
        const bool replaced = co_await eventually([&]() -> QCoro::Task<bool> {
            const auto titles = organic_titles(co_await read_cards());
            co_return !titles.empty() && titles.front() == truth.organic(41).title;
        });
        EXPECT_TRUE(replaced);
        EXPECT_EQ(api_calls(), 2);
        // No held answer may be left once the second click has gone through, including the one
        // that the hang mode kept back.
        EXPECT_EQ(server_.pending_answers(), 0);
    });
}

INSTANTIATE_TEST_SUITE_P(Modes, StallModes, ::testing::Values("hang", "no_render"));

TEST_F(SiteBrowser, SlowAnswerMovesTheBarBeforeTheList) {
    // The answer is held for 1500 ms, so the look at 700 ms falls well inside the gap. At 80 per
    // page, the new list then starts at rank 81.
    load(R"({"lazy":{"delay_ms":[20,40]},"faults":[{"kind":"api_delay","api_call":1,"delay_ms":1500}],
             "keywords":{"무선 이어폰":{"variant":0}}})");
    run_coro([this]() -> QCoro::Task<> {
        const Catalogue truth = server_.site().catalogue(kKeyword);
        co_await page_->goto_url(results(1, 80));
        // Cards render lazily and push the bar down; the engine reads a page whole before it
        // clicks on, so the tests do too and click a bar that no longer moves.
        co_await scroll_to_bottom();
        co_await click_page(2);
        co_await page_->wait_for_timeout(std::chrono::milliseconds(700));
        EXPECT_EQ((co_await read_bar())["marker"], 2);
        EXPECT_EQ(organic_titles(co_await read_cards()).front(), truth.organic(1).title);
        // About 800 ms of the delay are left at this point, well within the five seconds that
        // polling allows by default.
        const bool replaced = co_await eventually([&]() -> QCoro::Task<bool> {
            const auto titles = organic_titles(co_await read_cards());
            co_return !titles.empty() && titles.front() == truth.organic(81).title;
        });
        EXPECT_TRUE(replaced);
    });
}

TEST_F(SiteBrowser, ShortResultListShowsItsCardsAndOnePage) {
    // Thirty products do not fill a page of 40, so all of them fit on page 1 and the bar has no
    // second page to offer.
    load(R"({"keywords":{"무선 이어폰":{"total":30,"variant":1}}})");
    run_coro([this]() -> QCoro::Task<> {
        co_await page_->goto_url(results(1, 40));
        co_await scroll_to_bottom();
        EXPECT_EQ(organic_titles(co_await read_cards()).size(), 30u);
        // The direct children of the number container are counted, whatever element they are, so
        // the current page is included even if it is not a button.
        const json pages = co_await page_->evaluate(
            "() => Array.from(document.querySelectorAll('[class*=\"pagination_num__\"] > *')).map(e => "
            "e.innerText)");
        EXPECT_EQ(pages.size(), 1u) << pages.dump();
        EXPECT_EQ((co_await read_bar())["marker"], 1);
    });
}

TEST_F(SiteBrowser, RefusedClicksLeaveTheListOrShowTheFault) {
    // The first API call is refused with status 418 and the second is answered with a restriction
    // that shows two phrases. One button clicked twice thus goes through both outcomes.
    load(R"({"lazy":{"delay_ms":[20,40]},"faults":[
        {"kind":"api_418","api_call":1},
        {"kind":"restriction","api_call":2,"phrase":[5,6]}],
        "keywords":{"무선 이어폰":{"variant":2}}})");
    run_coro([this]() -> QCoro::Task<> {
        const Catalogue truth = server_.site().catalogue(kKeyword);
        co_await page_->goto_url(results(1, 40));
        // Cards render lazily and push the bar down; the engine reads a page whole before it
        // clicks on, so the tests do too and click a bar that no longer moves.
        co_await scroll_to_bottom();
        co_await click_page(2);
        co_await page_->wait_for_timeout(std::chrono::milliseconds(900));
        EXPECT_EQ(api_calls(418), 1);
        // After a refusal the bar is back on page 1, in line with the list. This differs from a
        // stall, where the bar stays on the page that was clicked.
        EXPECT_EQ((co_await read_bar())["marker"], 1);
        EXPECT_EQ(organic_titles(co_await read_cards()).front(), truth.organic(1).title);

        co_await click_page(2);
        const bool shown = co_await eventually([&]() -> QCoro::Task<bool> {
            const std::string text = co_await page_->evaluate("() => document.body.innerText");
            // Phrases are numbered from 1 in a scenario and from 0 in the array, so phrases 5 and
            // 6 are entries 4 and 5. Both must be on the page together.
            co_return text.find(kRestrictionPhrases[4]) !=
                std::string::npos&& text.find(kRestrictionPhrases[5]) != std::string::npos;
        });
        EXPECT_TRUE(shown);
        // The restriction takes the place of the list, so the cards of page 1 must be gone as
        // well.
        EXPECT_TRUE((co_await read_cards()).empty());
    });
}

TEST_F(SiteBrowser, RestrictionDocumentsShowEachText) {
    run_coro([this]() -> QCoro::Task<> {
        for (int phrase = 1; phrase <= 6; ++phrase) {
            // The fault names document 1 in every round and has to fire each time, so loading a
            // scenario must also start the request count again.
            load(R"({"faults":[{"kind":"restriction","document":1,"phrase":)" + std::to_string(phrase) +
                 "}]}");
            co_await page_->goto_url(results(1, 40));
            // The page text is put in lower case before the search, so the phrase must be found
            // whatever capitals the page shows it in.
            const std::string text = co_await page_->evaluate("() => document.body.innerText.toLowerCase()");
            EXPECT_NE(text.find(kRestrictionPhrases[static_cast<std::size_t>(phrase - 1)]), std::string::npos)
                << phrase;
            EXPECT_TRUE((co_await read_cards()).empty());
        }
    });
}

TEST_F(SiteBrowser, SecurityChallengeReturnsToResultsOnceCleared) {
    // One challenge meets the first document and another the first API call, so the test covers
    // arriving at a challenge both by loading a page and by clicking.
    load(
        R"({"lazy":{"delay_ms":[20,40]},"faults":[{"kind":"security","document":1},{"kind":"security","api_call":1}]})");
    run_coro([this]() -> QCoro::Task<> {
        // The input must cover more than 10 by 10 pixels, since a field that is in the DOM but not
        // laid out would be no use to a person. The button is recognised by its exact label.
        const std::string challenge_check =
            "() => { const field = document.querySelector('input[name=captcha]');"
            " const box = field ? field.getBoundingClientRect() : null;"
            " return { path: location.pathname, text: document.body.innerText,"
            "          field: !!box && box.width > 10 && box.height > 10,"
            "          button: Array.from(document.querySelectorAll('button')).some(b => b.innerText.trim() "
            "=== '확인') }; }";
        co_await page_->goto_url(results(1, 40));
        json state = co_await page_->evaluate(challenge_check);
        // The results address was requested, yet the page ends up on the challenge path, so the
        // path is what tells the two apart.
        EXPECT_EQ(state["path"], "/security/check");
        EXPECT_NE(state["text"].get<std::string>().find("보안 확인을 완료해 주세요"), std::string::npos);
        EXPECT_TRUE(state["field"].get<bool>());
        EXPECT_TRUE(state["button"].get<bool>());

        // The first challenge is lifted in the simulator without an answer being typed, and the
        // open page has to find its way back to the results by itself.
        server_.site().clear_security();
        const bool back = co_await eventually([&]() -> QCoro::Task<bool> {
            const json now = co_await page_->evaluate("() => location.pathname");
            // The path changes before the cards are rendered, so both are required. The cards are
            // read only once the path is right.
            co_return now == "/search/all" && !(co_await read_cards()).empty();
        });
        EXPECT_TRUE(back);

        // A click that meets a challenge leaves for it; answering it brings the clicked page back.
        co_await scroll_to_bottom();
        co_await click_page(2);
        const bool challenged = co_await eventually([&]() -> QCoro::Task<bool> {
            co_return (co_await page_->evaluate("() => location.pathname")) == "/security/check";
        });
        EXPECT_TRUE(challenged);
        // The scenario sets no answer of its own, and 7 is expected to be accepted. The value is
        // written straight into the field, and the button's click then submits it.
        co_await page_->evaluate("() => { document.getElementById('rcpt_answer').value = '7'; }");
        co_await page_->click("button.captcha_button");
        const bool answered = co_await eventually([&]() -> QCoro::Task<bool> {
            const json now = co_await page_->evaluate("() => location.pathname + location.search");
            // A find result of 0 means that the address starts with this text. The page index must
            // be 2, so the click that met the challenge is not lost and the user does not land on
            // page 1 again.
            co_return now.get<std::string>().find("/search/all?query=") == 0 &&
                now.get<std::string>().find("pagingIndex=2") != std::string::npos &&
                !(co_await read_cards()).empty();
        });
        EXPECT_TRUE(answered);
        // Answering through the page must also clear the simulator's own state, or later requests
        // would meet the challenge again.
        EXPECT_FALSE(server_.site().security_pending());
    });
}

}  // namespace
}  // namespace tallyo::site
