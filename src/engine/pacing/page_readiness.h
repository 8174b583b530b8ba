// Which of its answers the results site is showing in the worker's tab: normal results, a
// security challenge, a temporary-restriction notice, or nothing recognisable yet. None of the
// checks navigates, reloads or scrolls, and none raises on a failed page evaluation; a stop
// request passes through every one.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QCoro/QCoroTask>

namespace tallyo::cdp {
class Page;
}

namespace tallyo::engine {

struct PaceContext;

// What the tab shows once a document load has settled.
enum class PageReadiness {
    normal,         // product results held on screen
    restricted,     // the restriction notice stayed
    security_done,  // a challenge was shown and the user cleared it
    closed,         // the tab is gone (or closed during a security pause)
    unknown,        // nothing recognisable within the time given
};

// What the tab shows after a page-number click (the extended search's short poll).
enum class ClickReadiness {
    ready,          // an organic card is visible
    restricted,     // a confirmed restriction notice
    security_done,  // a challenge was shown and the user cleared it
    closed,         // the tab is gone (or closed during a security pause)
    timeout,        // no card within the budget
};

// The outcome's name for log lines and test messages ("normal", "ready", ...).
std::string_view readiness_name(PageReadiness readiness);
std::string_view readiness_name(ClickReadiness readiness);

// Phrases whose presence in the lower-cased page text marks a temporary restriction.
inline constexpr std::array<std::string_view, 6> TEMP_RESTRICTION_PATTERNS = {
    "쇼핑 서비스 접속이 일시적으로 제한되었습니다",
    "해당 네트워크의 접속을 일시적으로 제한",
    "짧은 시간 내에 너무 많은 요청",
    "잠시 후 다시 확인해주세요",
    "지금 이 서비스와 연결할 수 없습니다",
    "문제를 해결하기 위해 열심히 노력하고 있습니다",
};

// True when there is no tab or it was closed.
bool tab_closed(const std::shared_ptr<cdp::Page>& page);

// True when `page_text` (any case) contains one of the restriction phrases.
bool contains_temporary_restriction_text(std::string_view page_text);

// The body's rendered text, lower-cased; empty on any failure.
QCoro::Task<std::string> body_text(std::shared_ptr<cdp::Page> page);

// True only while an operable challenge form (phrase, answer field, confirm button) is shown.
QCoro::Task<bool> security_challenge_visible(std::shared_ptr<cdp::Page> page);
// The same test, under the name every caller uses.
QCoro::Task<bool> detect_security_challenge(std::shared_ptr<cdp::Page> page);

// True when a product result card is on screen and no challenge is.
QCoro::Task<bool> normal_product_results_visible(std::shared_ptr<cdp::Page> page);

// Waits up to `max_seconds` for the page after a document load to settle. A challenge runs the
// security pause (whose waiting time is added to `pace`); `pace` must outlive the call.
QCoro::Task<PageReadiness> wait_until_page_ready(std::shared_ptr<cdp::Page> page, PaceContext& pace,
                                                 double max_seconds = 15.0);

// A look that tells whether the tab shows what a caller waits for (a visible card, say).
using PageProbe = std::function<QCoro::Task<bool>(std::shared_ptr<cdp::Page>)>;

// The short readiness poll after a click: every `poll_seconds` for at most `budget_seconds`, a
// closed tab, a challenge (paused for), a confirmed restriction or `ready_probe` ends it.
QCoro::Task<ClickReadiness> wait_click_ready(std::shared_ptr<cdp::Page> page, PaceContext& pace,
                                             double budget_seconds, double poll_seconds,
                                             PageProbe ready_probe);

// True when restriction text is shown and stays for about 2.4 s without a challenge, results
// or the tab closing.
QCoro::Task<bool> detect_temporary_restriction(std::shared_ptr<cdp::Page> page);

// Watches the tab for `seconds` (a single look for 0): false only when the tab is closed; a
// challenge runs the security pause and gives its result; otherwise true.
QCoro::Task<bool> guard_security(std::shared_ptr<cdp::Page> page, PaceContext& pace, double seconds = 0.0);

}  // namespace tallyo::engine
