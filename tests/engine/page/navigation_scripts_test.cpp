// The navigation's page scripts in a real Chromium on small pages: the pagination state of every
// bar form, the mutation probe's counting, and the page button found among decoys.
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "cdp/browser_test.h"
#include "engine/pacing/pace_context.h"
#include "engine/pacing/request_meter.h"
#include "engine/page/page_number_click.h"
#include "engine/page/page_transition_signals.h"
#include "engine/page/pagination_state.h"
#include "engine/page/transition_diagnostics.h"
#include "engine/rank_engine/log.h"
#include "support/coro_test.h"

namespace tallyo::engine {
namespace {

using nlohmann::json;
using tallyo::test::run_coro;

// The site hides its "current page" label the accessible way: clipped, not display:none.
constexpr const char* kStyle =
    "<style>.blind{position:absolute;width:1px;height:1px;overflow:hidden;clip:rect(0 0 0 0)}"
    "a,button,strong{display:inline-block;min-width:20px;margin:2px}</style>";

// Builds the anchors for pages first to last as one string, substituting current_markup where the
// page equals current. If current lies outside the range, the markup is never used and the run is
// links only: numbers(2, 3, 1, ...) gives plain links 2 and 3.
std::string numbers(int first, int last, int current, const std::string& current_markup,
                    const std::string& link_class = "pagination_btn_page__a1") {
    std::string html;
    for (int page = first; page <= last; ++page) {
        if (page == current) {
            // The markup arrives as a function argument, so fmt cannot check it at compile time
            // and needs fmt::runtime. The page is the single argument, so the markup may use {}
            // once or {0} repeatedly; a literal brace in it would have to be doubled.
            html += fmt::format(fmt::runtime(current_markup), page);
        } else {
            html += fmt::format("<a class=\"{}\" href=\"/search/all?pagingIndex={}\">{}</a>", link_class,
                                page, page);
        }
    }
    return html;
}

// Wraps the inner markup in two divs with the class names that the cases treat as the site's own.
// Cases that must work without those names build their own wrapper instead.
std::string site_bar(const std::string& inner) {
    return "<div class=\"pagination_pagination__Xy1\"><div class=\"pagination_num__Ab2\">" + inner +
           "</div></div>";
}

// Fixture whose show() gives each case a fresh document, a known address and a click recorder.
// Tests run their page work inside run_coro and check the captured results after it returns.
class NavigationScriptsTest : public cdp::test::BrowserTest {
  protected:
    // Opens the blank page at `query` and puts `body` into it.
    QCoro::Task<> show(std::string body, std::string query = "?query=a&pagingIndex=2") {
        // The query becomes part of the real address, so the default makes pagingIndex=2 the page
        // number in the URL. The pagination cases rely on this: all of them expect a url_page of
        // 2, whatever the bar shows.
        const std::string url = server().url(QString::fromStdString("/blank.html" + query)).toStdString();
        co_await page_->goto_url(url);
        co_await page_->evaluate("(html) => { document.body.innerHTML = html; }", std::string(kStyle) + body);
        // Clicks stay on the page and say what they hit.
        co_await page_->evaluate(
            "() => document.addEventListener('click', (event) => { const node = "
            "event.target.closest('a,button');"
            " if (!node) return; event.preventDefault(); window.hit = node.dataset.hit || node.textContent; "
            "})");
    }
};

// Runs one table over many bar forms and compares each state field by field. The expected
// current_page shows the order of preference: the marker's page if there is one, else the selected
// link's page, else the address. With no bar at all, the result is therefore the 2 from the URL.
TEST_F(NavigationScriptsTest, PaginationStateOfEveryBarForm) {
    struct Case {
        const char* name;
        std::string body;
        int target;
        // Filled by position: current_page, current_marker_page, marker_text, link_selected_page,
        // url_page, target_selected, target_visible, target_count. Where the current page is a
        // strong or a button, the target counts as selected but gives target_visible false and
        // target_count 0; a current page that is itself a link gives true and 1.
        PaginationState expected;
    };
    // This text is 51 characters long and names page 7, which is also that case's target. If it
    // were accepted as a marker, current_page would be 7 and target_selected true; the case
    // expects 5 and false.
    const std::string long_note =
        "<span>안내: 현재 페이지 7 은 예전 표시이며 지금은 다른 페이지를 보고 계실 수도 있습니다 확인</span>";
    // In the last case, the 12 reaches current_page through link_selected_page while
    // current_marker_page stays empty, and the hidden label for 6 must not make target 6 look
    // selected.
    const std::vector<Case> cases = {
        {"link with aria-current and active",
         site_bar(numbers(1, 10, 3,
                          "<a class=\"pagination_btn_page__a1 active\" aria-current=\"page\" "
                          "href=\"/search/all?pagingIndex={0}\">{0}</a>")),
         3,
         {3, 3, "3", 3, 2, true, true, 1}},
        {"strong with a hidden label",
         site_bar(
             numbers(1, 10, 3,
                     "<strong class=\"pagination_btn_page__a1\"><span class=\"blind\">현재 페이지</span>{}"
                     "</strong>")),
         3,
         {3, 3, "", std::nullopt, 2, true, false, 0}},
        {"button with aria-current=true",
         site_bar("<button class=\"pagination_btn_page__a1\">1</button>"
                  "<button class=\"pagination_btn_page__a1\" aria-current=\"true\">2</button>"
                  "<button class=\"pagination_btn_page__a1\">3</button>"),
         2,
         {2, 2, "2", std::nullopt, 2, true, false, 0}},
        {"class-named current link",
         site_bar(numbers(1, 10, 4,
                          "<a class=\"pagination_btn_page__a1 pagination_on__q9\" "
                          "href=\"/search/all?pagingIndex={0}\">{0}</a>")),
         4,
         {4, std::nullopt, "", 4, 2, true, true, 1}},
        {"bar without the site's class names",
         "<div class=\"pager\">" +
             numbers(1, 10, 4,
                     "<a class=\"pager_link is-active\" aria-current=\"page\" "
                     "href=\"/search/all?pagingIndex={0}\">{0}</a>",
                     "pager_link") +
             "</div>",
         5,
         {4, std::nullopt, "", 4, 2, false, true, 1}},
        {"no bar at all",
         "<p>검색결과가 없습니다.</p>",
         3,
         {2, std::nullopt, "", std::nullopt, 2, false, false, 0}},
        {"plain current-page label while the address keeps page 2",
         site_bar("<a class=\"pagination_btn_page__a1\" href=\"/search/all?pagingIndex=2\">2</a>"
                  "<span>현재 페이지 3</span>"),
         3,
         {3, 3, "", std::nullopt, 2, true, false, 0}},
        {"texts over 45 characters are never a marker",
         site_bar(long_note + numbers(1, 10, 5,
                                      "<strong class=\"pagination_btn_page__a1\"><span class=\"blind\">현재 "
                                      "페이지</span>{}</strong>")),
         7,
         {5, 5, "", std::nullopt, 2, false, true, 1}},
        {"hidden marker skipped, number above 10 ignored",
         site_bar(
             "<span style=\"display:none\">현재 페이지 6</span>"
             "<a class=\"pagination_btn_page__a1\" aria-current=\"page\" href=\"?pagingIndex=12\">12</a>"),
         6,
         {12, std::nullopt, "", 12, 2, false, false, 0}},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        PaginationState state;
        run_coro([&]() -> QCoro::Task<> {
            co_await show(item.body);
            state = co_await get_current_pagination_state(page_, item.target);
        });
        EXPECT_EQ(state.current_page, item.expected.current_page);
        EXPECT_EQ(state.current_marker_page, item.expected.current_marker_page);
        // An empty expected text means the wording is not compared, not that it must be empty. The
        // hidden-label case, for example, expects page 3 but leaves its text open.
        if (!item.expected.marker_text.empty()) {
            EXPECT_EQ(state.marker_text, item.expected.marker_text);
        }
        // Holds for each case, including those that leave the wording open: a marker page comes
        // with a non-empty text, and no marker page comes with an empty one.
        EXPECT_EQ(state.current_marker_page.has_value(), !state.marker_text.empty());
        EXPECT_EQ(state.link_selected_page, item.expected.link_selected_page);
        EXPECT_EQ(state.url_page, item.expected.url_page);
        EXPECT_EQ(state.target_selected, item.expected.target_selected);
        EXPECT_EQ(state.target_visible, item.expected.target_visible);
        EXPECT_EQ(state.target_count, item.expected.target_count);
    }
}

// Reading the state of a closed page must yield a default PaginationState instead of letting an
// error escape.
TEST_F(NavigationScriptsTest, PaginationStateIsNeutralOnAClosedTab) {
    // Starts with non-default values so that the final comparison passes only if the call really
    // replaced the state.
    PaginationState state{3, 3, "3", 3, 3, true, true, 1};
    run_coro([&]() -> QCoro::Task<> {
        co_await show(
            site_bar(numbers(1, 5, 3, "<a aria-current=\"page\" href=\"?pagingIndex={0}\">{0}</a>")));
        co_await page_->close();
        state = co_await get_current_pagination_state(page_, 3);
    });
    EXPECT_EQ(state, PaginationState{});
}

// Checks that the count grows by one per delivered batch of mutations touching a card, however
// many changes the batch holds. Each case takes a baseline, applies one script and compares the
// difference.
TEST_F(NavigationScriptsTest, ProbeCountsBatchesThatTouchCardsOnly) {
    // Two cards and a bar stand side by side, so a change to the bar's number is a real DOM
    // mutation that lies outside every card and must leave the count alone.
    const std::string list =
        "<div id=\"list\">"
        "<div class=\"product_item__a1\" id=\"c1\"><a href=\"/catalog/11111111\">하나</a><em>1</em></div>"
        "<div class=\"product_item__a1\" id=\"c2\"><a href=\"/catalog/22222222\">둘</a></div>"
        "</div>" +
        site_bar(numbers(1, 5, 1, "<a aria-current=\"page\" href=\"?pagingIndex={0}\">{0}</a>"));
    struct Case {
        const char* name;
        const char* mutation;
        long long steps;
    };
    // A MutationObserver delivers its records after the running script yields. Clearing the list
    // and appending 30 cards in one synchronous run is therefore one step, while the 20 ms timer
    // between two removals splits them into two. The attribute cases show that a class change
    // counts and data-x does not.
    const Case cases[] = {
        {"bar number moves", "() => { document.querySelector('[aria-current]').textContent = '2'; }", 0},
        {"whole list replaced in one batch",
         "() => { const list = document.getElementById('list'); list.innerHTML = ''; for (let i = 0; i < 30; "
         "i++) {"
         " const card = document.createElement('div'); card.className = 'product_item__a1'; card.textContent "
         "= 'n' + i;"
         " list.appendChild(card); } }",
         1},
        {"card class changes", "() => { document.getElementById('c1').className = 'product_item__a1 x'; }",
         1},
        {"unwatched attribute of a card",
         "() => { document.getElementById('c1').setAttribute('data-x', '1'); }", 0},
        {"text inside a card", "() => { document.querySelector('#c1 em').firstChild.data = '9'; }", 1},
        {"two batches",
         "async () => { document.getElementById('c1').remove();"
         " await new Promise((done) => setTimeout(done, 20)); document.getElementById('c2').remove(); }",
         2},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        TransitionSignals before;
        // Starts at -1 so that a read that never happened cannot pass for a count of zero.
        long long after = -1;
        run_coro([&]() -> QCoro::Task<> {
            co_await show(list);
            PaceContext run;
            // Must come before the mutation: it installs the observer and takes the baseline, and
            // changes made earlier would go uncounted.
            before = co_await prepare_page_transition_signals(page_, run);
            co_await page_->evaluate(item.mutation);
            // Leaves time for the observer's callback to run before the count is read.
            co_await page_->wait_for_timeout(std::chrono::milliseconds(30));
            after = co_await read_product_mutation_epoch(page_);
        });
        EXPECT_EQ(before.mutation_epoch, 0);
        EXPECT_EQ(before.search_response_active, 0);  // no meter in this run
        EXPECT_EQ(after - before.mutation_epoch, item.steps);
    }
}

// Follows the counter through a document's life: zero before installation, one after a single card
// change, and zero again once show() has loaded a new document, because the count lives in the
// page.
TEST_F(NavigationScriptsTest, ProbeReadsZeroUntilInstalledAndAfterANewDocument) {
    long long uninstalled = -1;
    long long counted = -1;
    long long reloaded = -1;
    run_coro([&]() -> QCoro::Task<> {
        co_await show("<div class=\"product_item__a1\" id=\"c1\">하나</div>");
        uninstalled = co_await read_product_mutation_epoch(page_);
        PaceContext run;
        co_await prepare_page_transition_signals(page_, run);
        co_await page_->evaluate("() => { document.getElementById('c1').textContent = '둘'; }");
        co_await page_->wait_for_timeout(std::chrono::milliseconds(30));
        // A second preparation keeps the installed observer and its count.
        const TransitionSignals again = co_await prepare_page_transition_signals(page_, run);
        counted = again.mutation_epoch;
        co_await show("<div class=\"product_item__a1\">셋</div>");
        reloaded = co_await read_product_mutation_epoch(page_);
    });
    EXPECT_EQ(uninstalled, 0);
    EXPECT_EQ(counted, 1);
    EXPECT_EQ(reloaded, 0);
}

// Below a tall spacer, so that the click must bring the button into view.
std::string clickable_page(const std::string& content) {
    return "<div style=\"height:1400px\"></div>" + content;
}

// The target is page 3, and the decoys hold two links labelled 3 ahead of the bar. Each case
// checks the return value, the element that received the click and the log line naming the route
// taken.
TEST_F(NavigationScriptsTest, PageButtonClickedAmongDecoys) {
    // Product cards with small numbers (ratings, counts) come before the bar in document order;
    // their descriptions make the list far longer than a pagination block.
    std::string description = "<p>";
    // Each round adds 12 characters, so one description holds 720. It is used twice below, once
    // before the list and once inside its second card.
    for (int word = 0; word < 60; ++word) {
        description += "무선 마우스 블루투스 ";
    }
    description += "</p>";
    // The second card holds 1, 2, 3 and 5, which resembles a run of page numbers. All the decoys
    // carry data-hit, so a wrong click shows up as "decoy" even when its label is 3.
    const std::string decoy_cards =
        description +
        "<div class=\"list\"><div class=\"product_item__a1\"><a href=\"#r\" data-hit=\"decoy\">3</a> "
        "리뷰</div>"
        "<div class=\"product_item__a1\"><a href=\"#r\" data-hit=\"decoy\">1</a><a href=\"#r\" "
        "data-hit=\"decoy\">2</a>"
        "<a href=\"#r\" data-hit=\"decoy\">3</a><a href=\"#r\" data-hit=\"decoy\">5</a>" +
        description + "</div></div>";
    struct Case {
        const char* name;
        std::string body;
        bool clicked;
        const char* hit;
        const char* line;
    };
    // The last two cases mark the boundary. Pages 1 to 3 are accepted as a bar, but a bar holding
    // only 2 and 3 is refused although it contains the wanted button; its current page 1 is
    // outside the range and is not drawn.
    const std::vector<Case> cases = {
        {"site bar",
         decoy_cards +
             site_bar(
                 numbers(1, 10, 1, "<a class=\"pagination_btn_page__a1\" href=\"?pagingIndex={0}\">{0}</a>")),
         true, "3", "  [페이지링크] 3p 네이버 페이지버튼 직접 클릭 / DOM선탐색 / 묶음 1,2,3,4,5,6,7,8,9,10"},
        {"bar without class names",
         decoy_cards + "<nav>" + numbers(1, 6, 1, "<a href=\"?pagingIndex={0}\">{0}</a>", "pg") + "</nav>",
         true, "3", "  [페이지링크] 3p 구조기반 페이지버튼 직접 클릭 / DOM선탐색 / 묶음 1,2,3,4,5,6"},
        {"site bar of a short result set",
         decoy_cards +
             site_bar(
                 numbers(1, 3, 1, "<a class=\"pagination_btn_page__a1\" href=\"?pagingIndex={0}\">{0}</a>")),
         true, "3", "  [페이지링크] 3p 네이버 페이지버튼 직접 클릭 / DOM선탐색 / 묶음 1,2,3"},
        {"site bar holding too few numbers, not from page 1",
         decoy_cards +
             site_bar(
                 numbers(2, 3, 1, "<a class=\"pagination_btn_page__a1\" href=\"?pagingIndex={0}\">{0}</a>")),
         false, "", "  [페이지링크] 스크롤 후에도 3p 페이지버튼을 찾지 못함"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        LogCapture log;
        // Starts as the opposite of the expected result, so the check fails unless the call
        // assigns it.
        bool clicked = !item.clicked;
        json hit;
        run_coro([&]() -> QCoro::Task<> {
            co_await show(clickable_page(item.body));
            PaceContext run;
            clicked = co_await click_search_page_number(page_, run, 3);
            // window.hit is undefined when nothing was clicked, and the fallback turns that into
            // an empty string. In the refused case this also proves that no decoy was clicked.
            hit = co_await page_->evaluate("() => window.hit || ''");
        });
        EXPECT_EQ(clicked, item.clicked);
        EXPECT_EQ(hit, json(item.hit));
        EXPECT_TRUE(log.contains(item.line)) << fmt::format("{}", fmt::join(log.lines(), "\n"));
        // A refusal must leave a trail: the note about scrolling and searching once more, then the
        // dump of number candidates.
        if (!item.clicked) {
            EXPECT_TRUE(log.contains("  [페이지링크] 3p 페이지버튼 DOM 미발견 → 하단 스크롤 후 1회 재탐색"));
            EXPECT_TRUE(log.contains("  [페이지DOM진단:v1.83실패] target=3 / 숫자후보="));
            // The dump lists the target's numbers first.
            const auto first =
                std::find_if(log.lines().begin(), log.lines().end(),
                             [](const std::string& line) { return line.rfind("  [페이지후보 01]", 0) == 0; });
            // Guards the dereference below. A fatal assertion leaves the whole test, so later
            // cases would not run.
            ASSERT_NE(first, log.lines().end());
            EXPECT_EQ(first->rfind("  [페이지후보 01] n=3 ", 0), 0u) << *first;
        }
    }
}

// Clicks page 4 and reads back the record left on window. That works because the fixture's
// listener keeps the click from replacing the document.
TEST_F(NavigationScriptsTest, ClickRecordWrittenBeforeTheClick) {
    json record;
    run_coro([&]() -> QCoro::Task<> {
        co_await show(clickable_page(site_bar(
            numbers(1, 10, 1, "<a class=\"pagination_btn_page__a1\" href=\"?pagingIndex={0}\">{0}</a>"))));
        PaceContext run;
        co_await click_search_page_number(page_, run, 4);
        record = co_await page_->evaluate("() => window.__pelkLastPaginationClick");
    });
    // Stops here if no record was written; otherwise the string reads below would throw on null
    // values instead of giving a clear failure.
    ASSERT_TRUE(record.is_object());
    EXPECT_EQ(record["target"], 4);
    EXPECT_EQ(record["className"], "pagination_btn_page__a1");
    EXPECT_EQ(record["text"], "4");
    // Only parts of the addresses are compared, since the full ones also contain the test server's
    // own address.
    EXPECT_NE(record["href"].get<std::string>().find("pagingIndex=4"), std::string::npos);
    EXPECT_NE(record["beforeUrl"].get<std::string>().find("/blank.html?query=a&pagingIndex=2"),
              std::string::npos);
    EXPECT_GT(record["at"].get<double>(), 1.7e12);
}

// Covers the edge where nothing is known about the earlier page: an empty fingerprint against two
// current entries must print 0 against 2, an overlap of 0/0 and a changed verdict of true, with a
// dash for the missing list.
TEST_F(NavigationScriptsTest, StalledBlockWithAnEmptyPreviousFingerprintAndNoTraffic) {
    LogCapture log;
    run_coro([&]() -> QCoro::Task<> {
        co_await show(site_bar(numbers(1, 5, 2,
                                       "<a class=\"pagination_btn_page__a1\" aria-current=\"page\" "
                                       "href=\"?pagingIndex={0}\">{0}</a>")));
        PaceContext run;
        // Gives the run a meter that has seen no requests, so the network line is printed and
        // reports that nothing was recorded. The other tests here leave the meter unset.
        run.request_meter = std::make_unique<NaverRequestMeter>("127.0.0.1", std::vector<std::string>{});
        const PageFingerprint latest = {"id:11111111", "id:22222222"};
        CandidateRecord card;
        card.title = "무선 마우스";
        card.href = "http://127.0.0.1/catalog/11111111";
        const InputRow row;
        const PageFingerprint previous;
        const TransitionSignals before;
        const std::vector<CandidateRecord> cards = {card};
        co_await log_stalled_transition_diagnostic(page_, run, row, previous, latest, 1, 2, before, cards);
    });
    // The first line is checked in two fragments because the current address stands between them.
    // The hint of 2 comes from the fixture's default query, and the DOM page of 2 from the
    // aria-current link.
    const std::vector<std::string> expected = {
        "  [전환상세] 1p→2p / 현재URL=",  // the address, then the hint and marker below
        "/ URL힌트=2 / 현재DOM=2 / 선택=true / 목표버튼=1개",
        "  [전환지문비교] 이전 0개 / 현재 2개 / 교집합 0/0 / 같은위치 0/0 / 변경판정=true",
        "  [전환지문-이전] -",
        "  [전환지문-현재] 1:id:11111111 || 2:id:22222222",
        "  [전환상품현재] 1:무선 마우스 | http://127.0.0.1/catalog/11111111",
        "  [전환네트워크] 클릭 이후 ",
    };
    for (const std::string& fragment : expected) {
        EXPECT_TRUE(log.contains(fragment)) << fragment << "\n"
                                            << fmt::format("{}", fmt::join(log.lines(), "\n"));
    }
    EXPECT_FALSE(log.contains("[전환클릭]"));  // no click was recorded on this page
    EXPECT_TRUE(log.contains("활성 요청/응답 기록 없음"));
}

// Both diagnostics must turn the closed connection into a log line of their own and return
// normally; the second call is reached only if the first does not throw.
TEST_F(NavigationScriptsTest, DiagnosticsOnAClosedTabPrintTheirFailureLines) {
    LogCapture log;
    run_coro([&]() -> QCoro::Task<> {
        co_await show("<p>1 2 3</p>");
        co_await page_->close();
        PaceContext run;
        co_await dump_pagination_dom_diagnostics(page_, "v1.83실패", 3);
        const TrafficSnapshot before;
        co_await log_page_click_transition_diagnostics(page_, run, "재클릭최종실패", 3, before);
    });
    EXPECT_TRUE(log.contains("  [페이지DOM진단:v1.83실패] 진단 수집 실패: ConnectionClosedError: "));
    EXPECT_TRUE(log.contains("  [페이지클릭진단:재클릭최종실패] 수집 실패: ConnectionClosedError: "));
    EXPECT_FALSE(log.contains("클릭후요청"));  // no meter in this run
}

}  // namespace
}  // namespace tallyo::engine
