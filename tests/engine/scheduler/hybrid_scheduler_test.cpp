// The hybrid scheduler over a scripted row search: which task runs when, what restrictions, 418s
// and lost sessions do to a row, and what survives in the files. Time is a fake clock.
#include "engine/scheduler/hybrid_scheduler.h"

#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QTemporaryDir>

#include "cdp/errors.h"
#include "engine/pacing/request_meter.h"
#include "engine/pacing/rest_controller.h"
#include "engine/rank_engine/checkpoint.h"
#include "engine/rank_engine/errors.h"
#include "engine/rank_engine/log.h"
#include "engine/rank_engine/run_control.h"
#include "engine/rank_engine/settings.h"
#include "support/coro_test.h"
#include "support/fake_clock.h"

namespace tallyo::engine {
namespace {

using test::FakeClock;
using test::ScriptedRandom;

// What one search call of a row does.
struct Step {
    enum Kind {
        found,
        miss,
        api_418,
        restriction,
        target_closed,
        browser_closed_result,
        navigation_timeout,  // the results document did not load in time
        navigation_failed,   // the browser could not load it (net::ERR_...)
        protocol_error,      // any other DevTools failure
        stop,                // the run is stopped (or killed) during this search
    };
    // `rank`: where a find is; `completed_pages` and `interrupted`: what a deep task read before
    // a block escaped; `pages_used`: pages the search says it read.
    Step(Kind step_kind, int found_rank = 0, std::vector<int> done = {}, std::optional<int> at = std::nullopt,
         int pages = 1)
        : kind(step_kind),
          rank(found_rank),
          completed_pages(std::move(done)),
          interrupted(at),
          pages_used(pages) {}
    Kind kind;
    int rank;
    std::vector<int> completed_pages;
    std::optional<int> interrupted;
    int pages_used;
};

struct Call {
    bool deep = false;
    int row = 0;
    bool reuse = false;
    std::vector<int> completed_pages;  // deep: the pages the task arrived with
    std::optional<int> interrupted;
};

class ScriptedSearch final : public HybridRowSearch {
  public:
    // Each row's steps, taken in order; a row without steps left is found at rank 1 on page 1.
    std::map<int, std::deque<Step>> script;
    std::vector<Call> calls;

    QCoro::Task<ShallowOutcome> shallow(InputRow row) override {
        calls.push_back({false, row.row_number, false, {}, {}});
        const Step step = next(row.row_number);
        statistics_ = {};
        statistics_.pages_used = step.pages_used;
        throw_if_failure(step, nullptr);
        if (step.kind == Step::miss) {
            DeepSearchState state;
            state.row = row;
            state.shallow_checked = 80;
            ShallowOutcome outcome = state;
            co_return outcome;
        }
        if (step.kind == Step::browser_closed_result) {
            ShallowOutcome outcome = closed(row);
            co_return outcome;
        }
        ShallowOutcome outcome = found(row, step.rank);
        co_return outcome;
    }

    QCoro::Task<Result> deep(DeepSearchState* state, bool reuse_current_page) override {
        calls.push_back({true, state->row.row_number, reuse_current_page, state->completed_pages,
                         state->interrupted_page});
        const Step step = next(state->row.row_number);
        statistics_ = {};
        statistics_.pages_used = step.pages_used;
        throw_if_failure(step, state);
        if (step.kind == Step::browser_closed_result) {
            co_return closed(state->row);
        }
        Result result = step.kind == Step::miss ? not_found(state->row) : found(state->row, step.rank);
        co_return result;
    }

    ExtendedSearchStatistics last_statistics() const override { return statistics_; }

    std::vector<int> rows_called(bool deep) const {
        std::vector<int> rows;
        for (const Call& call : calls) {
            if (call.deep == deep) {
                rows.push_back(call.row);
            }
        }
        return rows;
    }

  private:
    Step next(int row) {
        std::deque<Step>& steps = script[row];
        if (steps.empty()) {
            return Step(Step::found, 1);
        }
        Step step = steps.front();
        steps.pop_front();
        return step;
    }

    // A deep search marks the pages it read and the one it was on before a block escapes.
    static void throw_if_failure(const Step& step, DeepSearchState* state) {
        if (state != nullptr && step.kind != Step::found && step.kind != Step::miss) {
            for (const int page : step.completed_pages) {
                state->mark_page_complete(page, 80);
            }
            if (step.interrupted) {
                state->interrupted_page = step.interrupted;
            }
        }
        switch (step.kind) {
            case Step::api_418:
                throw SearchApi418Error("검색 API 418");
            case Step::restriction:
                throw TemporaryRestrictionError("접속 제한 페이지");
            case Step::target_closed:
                throw cdp::ConnectionClosedError::target_closed("Runtime.evaluate");
            case Step::navigation_timeout:
                throw cdp::TimeoutError("navigation timed out after 60000 ms", "Page.navigate");
            case Step::navigation_failed:
                throw cdp::Error("navigation failed: net::ERR_CONNECTION_RESET", "Page.navigate");
            case Step::protocol_error:
                throw cdp::Error("Invalid parameters", "DOM.describeNode");
            case Step::stop:
                throw GracefulStopRequested("사용자 작업 중지 요청");
            default:
                return;
        }
    }

    static Result found(const InputRow& row, int rank) {
        Result result;
        result.row_number = row.row_number;
        result.keyword = row.keyword;
        result.mid = row.mid;
        result.rank = std::to_string(rank);
        result.status = std::string(STATUS_FOUND);
        result.checked_items = rank;
        result.shop_name = row.shop_name;
        result.product_url = row.product_url;
        return result;
    }
    static Result not_found(const InputRow& row) {
        Result result = found(row, 0);
        result.rank.clear();
        result.status = status_not_found_extended(400);
        result.checked_items = 400;
        return result;
    }
    static Result closed(const InputRow& row) {
        Result result = found(row, 0);
        result.rank.clear();
        result.status = std::string(STATUS_BROWSER_CLOSED);
        return result;
    }

    ExtendedSearchStatistics statistics_;
};

class FakeSessions final : public HybridSessionKeeper {
  public:
    int ensured = 0;
    int reconnects = 0;
    int rests = 0;
    PreventiveRestController* controller = nullptr;
    QCoro::Task<> ensure_healthy() override {
        ++ensured;
        co_return;
    }
    QCoro::Task<> reconnect() override {
        ++reconnects;
        co_return;
    }
    QCoro::Task<> rest_after_restriction(std::string reason) override {
        ++rests;
        const double seconds = settings().RESTRICTION_REST_SECONDS;
        controller->note_restriction_wait(seconds);
        co_await interruptible_sleep(seconds);
    }
};

InputRow row(int number) {
    InputRow made;
    made.row_number = number;
    made.shop_name = "가게";
    made.keyword = "키워드" + std::to_string(number);
    made.mid = std::to_string(88000000 + number);
    return made;
}

class HybridSchedulerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.isValid());
        initialize_settings(folder_.path().toStdString());
        run_.rest_controller = std::make_unique<PreventiveRestController>(
            nullptr, std::filesystem::path(folder_.path().toStdString()) / "restriction_state.json");
        run_.rest_controller->begin();
        sessions_.controller = run_.rest_controller.get();
    }

    std::vector<InputRow> rows(int count) const {
        std::vector<InputRow> made;
        for (int number = 2; number < 2 + count; ++number) {
            made.push_back(row(number));
        }
        return made;
    }

    // Runs a whole scheduler over `input_rows` and gives its log.
    std::vector<std::string> run_scheduler(std::vector<InputRow> input_rows,
                                           std::optional<HybridRuntimeState> restored = std::nullopt,
                                           HybridRowSearch* search = nullptr,
                                           std::vector<Result> results = {},
                                           std::set<std::string> checkpoint_completed = {}) {
        HybridRunInput input;
        input.rows = std::move(input_rows);
        input.restored = std::move(restored);
        input.results = std::move(results);
        input.checkpoint_completed = std::move(checkpoint_completed);
        LogCapture log;
        scheduler_ =
            std::make_unique<HybridScheduler>(run_, search ? *search : search_, sessions_, std::move(input));
        stopped_ = false;
        test::run_coro([this]() -> QCoro::Task<> {
            try {
                co_await scheduler_->run();
            } catch (const GracefulStopRequested&) {
                stopped_ = true;  // as a kill would leave it: the files stay
            }
        });
        return log.lines();
    }

    static std::vector<std::string> matching(const std::vector<std::string>& lines,
                                             const std::string& fragment) {
        std::vector<std::string> found;
        for (const std::string& line : lines) {
            if (line.find(fragment) != std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    }

    static std::vector<std::string> modes(const std::vector<std::string>& lines) {
        std::vector<std::string> found;
        for (const std::string& line : matching(lines, "[하이브리드스케줄]")) {
            found.push_back(line.substr(line.find("현재모드 ") + std::string("현재모드 ").size()));
        }
        return found;
    }

    const Result* result_of(int row_number) const {
        for (const Result& result : scheduler_->results()) {
            if (result.row_number == row_number) {
                return &result;
            }
        }
        return nullptr;
    }

    QTemporaryDir folder_;
    FakeClock clock_;
    ScriptedRandom random_;
    ScopedClockOverride clock_override_{clock_, &random_};
    RunContext run_;
    ScriptedSearch search_;
    FakeSessions sessions_;
    std::unique_ptr<HybridScheduler> scheduler_;
    bool stopped_ = false;
};

Result stored_result(const InputRow& row, int rank) {
    Result result;
    result.row_number = row.row_number;
    result.keyword = row.keyword;
    result.mid = row.mid;
    result.rank = std::to_string(rank);
    result.status = std::string(STATUS_FOUND);
    result.checked_items = rank;
    result.shop_name = row.shop_name;
    result.product_url = row.product_url;
    return result;
}

TEST_F(HybridSchedulerTest, EachMissIsFollowedByItsDeepTaskOnThePageStillOnScreen) {
    for (int number = 2; number < 14; ++number) {
        search_.script[number] = {{Step::miss}, {Step::found, 100 + number, {}, {}, 2}};
    }
    const std::vector<std::string> log = run_scheduler(rows(12));
    const std::vector<std::string> mode = modes(log);
    ASSERT_GE(mode.size(), 4u);
    EXPECT_EQ(mode[0], "얕은전용");
    EXPECT_EQ(mode[1], "균형 3:1 · 현재상품 이어서 깊은검색");
    // While the page-API budget allows it, every row's deep task runs right after its miss and
    // continues on its page 1: no document of its own, and never two deep tasks in a row.
    ASSERT_EQ(search_.calls.size(), 24u);
    for (std::size_t index = 0; index < search_.calls.size(); index += 2) {
        const int row = 2 + static_cast<int>(index / 2);
        EXPECT_FALSE(search_.calls[index].deep) << index;
        EXPECT_EQ(search_.calls[index].row, row);
        EXPECT_TRUE(search_.calls[index + 1].deep) << index;
        EXPECT_EQ(search_.calls[index + 1].row, row);
        EXPECT_TRUE(search_.calls[index + 1].reuse) << index;
    }
    EXPECT_EQ(matching(log, "[현재페이지이어검색예약] 키워드4").size(), 1u);
    EXPECT_EQ(matching(log, "[현재페이지이어검색예약]").size(), 12u);

    // Every row ends with its deep rank, exactly once, and the state file is gone.
    ASSERT_EQ(scheduler_->results().size(), 12u);
    for (int number = 2; number < 14; ++number) {
        ASSERT_NE(result_of(number), nullptr);
        EXPECT_EQ(result_of(number)->rank, std::to_string(100 + number));
    }
    EXPECT_FALSE(std::filesystem::exists(hybrid_runtime_state_path()));
    EXPECT_EQ(matching(log, "저장 완료: 12/12행").size(), 1u);
    EXPECT_EQ(load_checkpoint().results.size(), 12u);
}

TEST_F(HybridSchedulerTest, AShortPageApiBudgetLeavesTheDeepTaskToTheRatio) {
    // Ten page-API requests in the last minute: a deep task's first click would wait about a
    // minute, so the rows go on with their shallow tasks and the deep tasks wait their turn.
    NaverRequestMeter meter{"search.shopping.naver.com", {"naver.com"}};
    run_.rest_controller = std::make_unique<PreventiveRestController>(
        &meter, std::filesystem::path(folder_.path().toStdString()) / "restriction_state.json");
    run_.rest_controller->begin();
    sessions_.controller = run_.rest_controller.get();
    for (int request = 0; request < 10; ++request) {
        meter.on_request(
            {"https://search.shopping.naver.com/api/search/all?query=item&pagingIndex=2&pagingSize=80", "XHR",
             "tab-1", false, true});
    }
    for (int number = 2; number < 8; ++number) {
        search_.script[number] = {{Step::miss}, {Step::found, 100 + number, {}, {}, 2}};
    }
    const std::vector<std::string> log = run_scheduler(rows(6));
    ASSERT_GE(search_.calls.size(), 3u);
    EXPECT_FALSE(search_.calls[0].deep);
    EXPECT_FALSE(search_.calls[1].deep);
    EXPECT_EQ(search_.calls[1].row, 3);
    EXPECT_TRUE(matching(log, "현재상품 이어서 깊은검색").empty());
    EXPECT_EQ(scheduler_->results().size(), 6u);
    run_.rest_controller.reset();
}

TEST_F(HybridSchedulerTest, NeverMoreThanTwoDeepTasksInARowWhileShallowRowsWait) {
    // Many deep tasks pile up (rate of misses high, but too few samples to switch modes early).
    for (int number = 2; number < 22; ++number) {
        search_.script[number] = {{Step::miss}, {Step::found, 200}};
    }
    run_scheduler(rows(20));
    int in_a_row = 0;
    std::size_t shallow_seen = 0;
    const std::size_t shallow_total = 20;
    for (const Call& call : search_.calls) {
        if (!call.deep) {
            in_a_row = 0;
            ++shallow_seen;
            continue;
        }
        ++in_a_row;
        if (shallow_seen < shallow_total) {
            EXPECT_LE(in_a_row, 2) << "row " << call.row;
        }
    }
    EXPECT_EQ(scheduler_->results().size(), 20u);
}

TEST_F(HybridSchedulerTest, AHighMissRateFinishesTheCurrentProductAtOnce) {
    // Five of the first eight rows miss; the eighth outcome is a miss.
    const std::vector<bool> misses{true, false, true, false, true, true, false, true, false, false};
    for (std::size_t index = 0; index < misses.size(); ++index) {
        const int number = 2 + static_cast<int>(index);
        search_.script[number] = misses[index] ? std::deque<Step>{{Step::miss}, {Step::found, 90}}
                                               : std::deque<Step>{{Step::found, 5}};
    }
    const std::vector<std::string> log = run_scheduler(rows(static_cast<int>(misses.size())));
    const std::vector<std::string> direct = matching(log, "현재상품 바로 깊은검색");
    ASSERT_FALSE(direct.empty());
    EXPECT_NE(direct.front().find("미발견률 62% · 현재상품 바로 깊은검색"), std::string::npos)
        << direct.front();
    // The direct finish is the deep task of the row just searched, on its page 1.
    for (std::size_t index = 1; index < search_.calls.size(); ++index) {
        if (search_.calls[index].deep && search_.calls[index].reuse) {
            EXPECT_FALSE(search_.calls[index - 1].deep);
            EXPECT_EQ(search_.calls[index - 1].row, search_.calls[index].row);
        }
    }
    EXPECT_EQ(matching(log, "[얕은미발견률상승]").size(), 1u);
}

TEST_F(HybridSchedulerTest, AllFoundOnPageOneNeverMakesADeepTask) {
    const std::vector<std::string> log = run_scheduler(rows(5));
    EXPECT_TRUE(search_.rows_called(true).empty());
    for (const std::string& mode : modes(log)) {
        EXPECT_EQ(mode, "얕은전용");
    }
    EXPECT_EQ(matching(log, "이번 실행 완료: 5/5건 / 보류 없음").size(), 1u);
    EXPECT_EQ(matching(log, "[418냉각집계] 발생 0회 / 냉각 중 얕은완료 0건").size(), 1u);
    EXPECT_EQ(matching(log, "[하이브리드최종] 완료 5/5 / 얕은단계정상 5/5 / 깊은완료 0/0").size(), 1u);
}

TEST_F(HybridSchedulerTest, OnlyDeepWorkLeftAnnouncesTheModeOnceAndWaitsLongerAfterManyPages) {
    std::vector<InputRow> input = rows(2);
    HybridRuntimeState saved;
    for (const InputRow& each : input) {
        DeepSearchState deep;
        deep.row = each;
        saved.deep_queue.push_back(deep);
    }
    search_.script[2] = {{Step::found, 300, {}, {}, 4}};
    search_.script[3] = {{Step::found, 310, {}, {}, 4}};
    const std::vector<std::string> log = run_scheduler(input, saved);
    EXPECT_EQ(matching(log, "[깊은전용모드]").size(), 1u);
    EXPECT_EQ(modes(log), (std::vector<std::string>{"깊은전용", "깊은전용"}));
    // After the first deep task (one still queued) the wait is a draw from the deep range.
    const std::vector<std::string> waits = matching(log, "남은 깊은검색 4p 후");
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_NE(waits[0].find("다음 작업까지 15.0초 대기"), std::string::npos) << waits[0];
    EXPECT_EQ(scheduler_->results().size(), 2u);
}

TEST_F(HybridSchedulerTest, A418PutsTheDeepTaskBackWithItsPagesAndShallowWorkFillsTheCooldown) {
    // Row 2 misses on page 1, then its deep task, run at once on that page, meets a 418; rows 3-6
    // are found on page 1, all four while the cool-down runs.
    search_.script[2] = {{Step::miss}, {Step::api_418}, {Step::found, 250}};
    const std::vector<std::string> log = run_scheduler(rows(5));
    ASSERT_EQ(matching(log, "[API418직전진단] 깊은 작업 / 검색 API 418").size(), 1u);
    EXPECT_EQ(matching(log, "[418깊은냉각대기] 키워드2 / 완료페이지 - / 남은페이지 2,3,4,5").size(), 1u);
    EXPECT_EQ(matching(log, "[418API냉각] 페이지 API 120초 냉각 시작 / 얕은 작업 계속").size(), 1u);
    // The next shallow task that ends normally ends the diversion.
    EXPECT_EQ(matching(log, "[418동일상품우회완료] 다른 얕은 작업 1건 정상 처리").size(), 1u);
    // No rest after a 418, and the row is finished later with its deep rank.
    EXPECT_EQ(sessions_.rests, 0);
    ASSERT_NE(result_of(2), nullptr);
    EXPECT_EQ(result_of(2)->rank, "250");
    EXPECT_EQ(scheduler_->results().size(), 5u);
    EXPECT_EQ(run_.rest_controller->state().api_cooldown_count, 1);
    EXPECT_EQ(matching(log, "[418냉각집계] 발생 1회 / 냉각 중 얕은완료 4건").size(), 1u);
}

TEST_F(HybridSchedulerTest, A418KeepsTheTasksPagesAndItsNextAttemptStartsAtTheInterruptedPage) {
    search_.script[2] = {{Step::miss}, {Step::api_418, 0, {2, 3}, 4}, {Step::found, 290}};
    const std::vector<std::string> log = run_scheduler(rows(4));
    EXPECT_EQ(matching(log, "[418깊은냉각대기] 키워드2 / 완료페이지 2,3 / 남은페이지 4,5").size(), 1u);
    std::vector<Call> deep_calls;
    for (const Call& call : search_.calls) {
        if (call.deep) {
            deep_calls.push_back(call);
        }
    }
    ASSERT_EQ(deep_calls.size(), 2u);
    EXPECT_EQ(deep_calls[1].completed_pages, (std::vector<int>{2, 3}));
    EXPECT_EQ(deep_calls[1].interrupted, 4);
    EXPECT_EQ(result_of(2)->rank, "290");
}

TEST_F(HybridSchedulerTest, A418WithNoShallowWorkLeftWaitsOutTheCooldownThenCatchesUp) {
    search_.script[2] = {{Step::miss}, {Step::api_418}, {Step::found, 250}};
    const std::vector<std::string> log = run_scheduler(rows(1));
    const std::vector<std::string> idle = matching(log, "[418냉각유휴대기]");
    ASSERT_EQ(idle.size(), 1u);
    EXPECT_NE(idle[0].find("120.0초만 대기"), std::string::npos) << idle[0];
    // The catch-up runs the same product again, since it is the only one.
    EXPECT_EQ(search_.rows_called(true), (std::vector<int>{2, 2}));
    EXPECT_EQ(
        matching(log, "[418동일상품재시도불가피] 다른 처리 가능한 작업이 없어 키워드2 -페이지 재시도").size(),
        1u);
    EXPECT_NEAR(run_.rest_controller->state().api_cooldown_idle_wait_total, 120.0, 0.5);
    ASSERT_NE(result_of(2), nullptr);
    EXPECT_EQ(result_of(2)->rank, "250");
    EXPECT_EQ(matching(log, "[418냉각집계] 발생 1회").size(), 1u);
}

TEST_F(HybridSchedulerTest, AFirstRestrictionRetriesAtTheEndAndASecondHoldsTheRow) {
    search_.script[3] = {{Step::restriction}, {Step::restriction}};
    const std::vector<std::string> log = run_scheduler(rows(3));
    EXPECT_EQ(sessions_.rests, 2);
    EXPECT_EQ(matching(log, "[얕은검색재시도대기] 키워드3 / 첫 제한").size(), 1u);
    EXPECT_EQ(
        matching(log, "[제한재시도단계] 일반 얕은·깊은 작업 완료 / 얕은재시도 1건 / 깊은재시도 0건").size(),
        1u);
    EXPECT_EQ(matching(log, "[재시도보류] 키워드3 / MID 88000003").size(), 1u);
    EXPECT_EQ(
        matching(log, "[다음실행재시도] 이번 실행에서 두 번째 제한으로 보류된 1건 / 얕은:키워드3").size(),
        1u);
    EXPECT_EQ(matching(log, "이번 실행 완료: 2/3건 / 다음 실행 재시도 1건").size(), 1u);
    EXPECT_EQ(result_of(3), nullptr);
    ASSERT_EQ(scheduler_->held_rows().size(), 1u);
    EXPECT_EQ(scheduler_->held_rows()[0].row_number, 3);
    EXPECT_FALSE(std::filesystem::exists(hybrid_runtime_state_path()));
}

TEST_F(HybridSchedulerTest, ConsecutiveRestrictionsCheckOneRowAloneUntilItPasses) {
    // Rows 2 and 3 are refused with no success between: row 3 becomes the check and is tried
    // alone after the rest. Its second refusal holds it (every refusal counts), and the check
    // moves on to row 4, tried alone after each rest until it passes; only then row 5 follows.
    search_.script[2] = {{Step::restriction}};
    search_.script[3] = {{Step::restriction}, {Step::restriction}};
    search_.script[4] = {{Step::restriction}, {Step::found, 7}};
    const std::vector<std::string> log = run_scheduler(rows(4));
    EXPECT_EQ(matching(log, "[연속제한회복] 일반 접속 제한 2회 연속 / 새 상품 소모 중단 / '키워드3'").size(),
              1u);
    EXPECT_EQ(matching(log, "[재시도보류] 키워드3").size(), 1u);
    EXPECT_EQ(matching(log, "[연속제한회복] 일반 접속 제한 3회 연속 / 새 상품 소모 중단 / '키워드4'").size(),
              1u);
    EXPECT_EQ(matching(log, "[연속제한회복] 일반 접속 제한 4회 연속 / 새 상품 소모 중단 / '키워드4'").size(),
              1u);
    EXPECT_EQ(matching(log, "[연속제한해제] 회복 확인 상품 '키워드4' 정상 완료").size(), 1u);
    EXPECT_EQ(matching(log, "/ 얕은 회복확인 작업 / 얕은남음").size(), 3u);
    EXPECT_EQ(search_.rows_called(false), (std::vector<int>{2, 3, 3, 4, 4, 5, 2}));
    EXPECT_EQ(scheduler_->results().size(), 3u);  // row 2 waited in the retry queue and was found
    EXPECT_NE(result_of(2), nullptr);
    EXPECT_EQ(result_of(3), nullptr);
}

TEST_F(HybridSchedulerTest, ALostTabPutsTheRowBackAndReconnects) {
    search_.script[2] = {{Step::target_closed}, {Step::found, 3}};
    search_.script[3] = {{Step::browser_closed_result}, {Step::found, 4}};
    const std::vector<std::string> log = run_scheduler(rows(3));
    EXPECT_EQ(sessions_.reconnects, 2);
    EXPECT_EQ(matching(log, "[브라우저연결예외재배치] 키워드2 / ConnectionClosedError").size(), 1u);
    EXPECT_EQ(matching(log, "[브라우저종료재배치] 키워드3").size(), 1u);
    EXPECT_EQ(search_.rows_called(false), (std::vector<int>{2, 3, 4, 2, 3}));
    EXPECT_EQ(result_of(2)->rank, "3");
    EXPECT_EQ(result_of(3)->rank, "4");
}

TEST_F(HybridSchedulerTest, AResumedRunStartsWithTheInterruptedPageAndNeverRepeatsAStoredRow) {
    std::vector<InputRow> input = rows(3);
    HybridRuntimeState saved;
    DeepSearchState interrupted;
    interrupted.row = input[1];
    interrupted.mark_page_complete(2, 80);
    interrupted.mark_page_complete(3, 80);
    interrupted.interrupted_page = 4;
    saved.deep_queue = {interrupted};
    saved.shallow_queue = {input[0], input[2]};  // row 2 was stored just before the kill
    Checkpoint checkpoint;
    Result stored;
    stored.row_number = input[0].row_number;
    stored.keyword = input[0].keyword;
    stored.mid = input[0].mid;
    stored.rank = "9";
    stored.status = std::string(STATUS_FOUND);
    stored.checked_items = 9;
    stored.shop_name = input[0].shop_name;

    HybridRunInput run_input;
    run_input.rows = input;
    run_input.results = {stored};
    run_input.checkpoint_completed = {input[0].task_id()};
    run_input.restored = saved;
    scheduler_ = std::make_unique<HybridScheduler>(run_, search_, sessions_, std::move(run_input));
    LogCapture log;
    test::run_coro([this]() -> QCoro::Task<> { co_await scheduler_->run(); });

    EXPECT_EQ(search_.rows_called(false), (std::vector<int>{4}));
    ASSERT_EQ(search_.rows_called(true), (std::vector<int>{3}));
    for (const Call& call : search_.calls) {
        if (call.deep) {
            EXPECT_EQ(call.completed_pages, (std::vector<int>{2, 3}));
            EXPECT_EQ(call.interrupted, 4);
            EXPECT_FALSE(call.reuse);  // a resumed task never assumes its page is on screen
        }
    }
    EXPECT_EQ(scheduler_->results().size(), 3u);
    EXPECT_TRUE(log.contains("저장 완료: 3/3행"));
}

TEST_F(HybridSchedulerTest, TheStateFileHoldsTheActiveTaskWhileItRuns) {
    // A search that looks at the file while it runs, as a kill at that moment would find it.
    class Peeking final : public HybridRowSearch {
      public:
        explicit Peeking(ScriptedSearch& inner) : inner_(inner) {}
        std::vector<std::optional<HybridRuntimeState>> seen;
        std::vector<InputRow> rows;
        QCoro::Task<ShallowOutcome> shallow(InputRow row) override {
            LogCapture quiet;
            seen.push_back(load_hybrid_runtime_state_v225(rows));
            ShallowOutcome outcome = co_await inner_.shallow(row);
            co_return outcome;
        }
        QCoro::Task<Result> deep(DeepSearchState* state, bool reuse) override {
            LogCapture quiet;
            seen.push_back(load_hybrid_runtime_state_v225(rows));
            Result result = co_await inner_.deep(state, reuse);
            co_return result;
        }
        ExtendedSearchStatistics last_statistics() const override { return inner_.last_statistics(); }

      private:
        ScriptedSearch& inner_;
    };
    Peeking peeking(search_);
    peeking.rows = rows(2);
    search_.script[2] = {{Step::miss}, {Step::found, 120}};
    run_scheduler(rows(2), std::nullopt, &peeking);
    ASSERT_EQ(peeking.seen.size(), 3u);  // shallow 2, deep 2 on its page, shallow 3 (or shallow 3 first)
    for (const std::optional<HybridRuntimeState>& state : peeking.seen) {
        ASSERT_TRUE(state.has_value());
    }
    // During row 2's shallow task the file has it at the front of the shallow queue.
    ASSERT_FALSE(peeking.seen[0]->shallow_queue.empty());
    EXPECT_EQ(peeking.seen[0]->shallow_queue.front().row_number, 2);
    EXPECT_TRUE(peeking.seen[0]->completed_task_ids.empty());
}

// Killed after a row was held and started again: the held row is still held (it is not searched
// again in that run) and is listed at the end, never "보류 없음" while it has no result.
TEST_F(HybridSchedulerTest, AHeldRowSurvivesAKillAndIsListedByTheResumedRun) {
    // Row 2 is refused twice (held in the retry phase, with the streak at 2), then the run is
    // stopped while the recovery check searches row 4.
    search_.script[2] = {{Step::restriction}, {Step::restriction}};
    search_.script[4] = {{Step::restriction}, {Step::stop}};
    const std::vector<InputRow> input = rows(3);
    const std::vector<std::string> first = run_scheduler(input);
    ASSERT_TRUE(stopped_);
    ASSERT_EQ(matching(first, "[재시도보류] 키워드2").size(), 1u);
    std::optional<HybridRuntimeState> saved;
    {
        LogCapture quiet;
        saved = load_hybrid_runtime_state_v225(input);
    }
    ASSERT_TRUE(saved.has_value());
    ASSERT_EQ(saved->held_rows.size(), 1u);
    EXPECT_EQ(saved->held_rows[0].row.row_number, 2);
    EXPECT_EQ(saved->held_rows[0].phase_label, "얕은");

    const std::vector<Result> stored = scheduler_->results();
    search_.calls.clear();
    const std::vector<std::string> second = run_scheduler(input, saved, nullptr, stored);
    EXPECT_FALSE(stopped_);
    EXPECT_EQ(search_.rows_called(false), (std::vector<int>{4}));
    EXPECT_EQ(
        matching(second, "[다음실행재시도] 이번 실행에서 두 번째 제한으로 보류된 1건 / 얕은:키워드2").size(),
        1u);
    EXPECT_EQ(matching(second, "이번 실행 완료: 2/3건 / 다음 실행 재시도 1건").size(), 1u);
    EXPECT_TRUE(matching(second, "보류 없음").empty());
}

// More held rows than the old preview of eight: every one of them is named.
TEST_F(HybridSchedulerTest, TheEndListsEveryHeldRow) {
    const std::vector<InputRow> input = rows(10);
    HybridRuntimeState saved;
    for (const InputRow& each : input) {
        saved.held_rows.push_back({"깊은", each});
    }
    const std::vector<std::string> log = run_scheduler(input, saved);
    const std::vector<std::string> listed =
        matching(log, "[다음실행재시도] 이번 실행에서 두 번째 제한으로 보류된 10건 / ");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_NE(listed[0].find("깊은:키워드2, "), std::string::npos) << listed[0];
    EXPECT_NE(listed[0].find("깊은:키워드11"), std::string::npos) << listed[0];
    EXPECT_EQ(listed[0].find(" ..."), std::string::npos) << listed[0];
    EXPECT_TRUE(search_.calls.empty());
}

// What a start does with the checkpoint and a state file that disagree with it.
TEST_F(HybridSchedulerTest, RowsWithAStoredResultAreCompleteAndMarksWithoutOneAreSearched) {
    const std::vector<InputRow> input = rows(3);
    // No state file (its save failed, or it was discarded): rows 2 and 4 are stored already.
    {
        const std::vector<std::string> log = run_scheduler(
            input, std::nullopt, nullptr, {stored_result(input[0], 7), stored_result(input[2], 8)});
        EXPECT_EQ(search_.rows_called(false), (std::vector<int>{3}));
        EXPECT_EQ(matching(log, "저장 완료: 3/3행").size(), 1u);
        EXPECT_EQ(matching(log, "이번 실행 완료: 3/3건 / 보류 없음").size(), 1u);
    }
    // A state file that calls rows 3 and 4 completed, with a result stored only for row 3 (a
    // damaged checkpoint set aside, a hostile file): row 4 is searched again, not skipped.
    search_.calls.clear();
    {
        HybridRuntimeState saved;
        saved.completed_task_ids = {input[1].task_id(), input[2].task_id()};
        saved.shallow_queue = {input[0]};
        const std::vector<std::string> log =
            run_scheduler(input, saved, nullptr, {stored_result(input[1], 9)}, {input[2].task_id()});
        EXPECT_EQ(search_.rows_called(false), (std::vector<int>{2, 4}));
        EXPECT_EQ(matching(log, "[하이브리드이어하기보정] 저장된 결과가 없는 완료 표시 1건은 다시 검색합니다")
                      .size(),
                  1u);
        EXPECT_EQ(matching(log, "이번 실행 완료: 3/3건 / 보류 없음").size(), 1u);
    }
    // A row in no queue at all (an old file that kept held rows nowhere) is searched, not lost.
    search_.calls.clear();
    {
        HybridRuntimeState saved;
        saved.shallow_queue = {input[0]};
        run_scheduler(input, saved);
        EXPECT_EQ(search_.rows_called(false), (std::vector<int>{2, 3, 4}));
    }
}

// Two keywords the portal refuses on every document, first in a list of five: each is held after
// its second restriction, the recovery check moves on, the other rows are searched and the run ends.
TEST_F(HybridSchedulerTest, RowsThePortalNeverOpensAreHeldAndTheRunEnds) {
    for (const int number : {2, 3}) {
        search_.script[number] = std::deque<Step>(50, Step(Step::restriction));
    }
    const std::vector<std::string> log = run_scheduler(rows(5));
    EXPECT_EQ(search_.rows_called(false), (std::vector<int>{2, 3, 3, 4, 5, 6, 2}));
    EXPECT_EQ(sessions_.rests, 4);
    for (const int number : {4, 5, 6}) {
        ASSERT_NE(result_of(number), nullptr) << number;
        EXPECT_EQ(result_of(number)->rank, "1");
    }
    EXPECT_EQ(result_of(2), nullptr);
    EXPECT_EQ(result_of(3), nullptr);
    EXPECT_EQ(matching(log, "[연속제한회복] 일반 접속 제한 3회 연속 / 새 상품 소모 중단 / '키워드4'").size(),
              1u);
    EXPECT_EQ(matching(log, "이번 실행 완료: 3/5건 / 다음 실행 재시도 2건").size(), 1u);
    ASSERT_EQ(scheduler_->held_rows().size(), 2u);
}

// A failed or timed-out navigation is the row's trouble: the task is put back a few times, then
// the row is stored incomplete with the reason, and the run goes on. Other DevTools failures still
// end the run.
TEST_F(HybridSchedulerTest, AFailedNavigationIsARowFailureWithACount) {
    search_.script[3] = {{Step::navigation_timeout}, {Step::found, 6}};
    search_.script[4] = std::deque<Step>(10, Step(Step::navigation_failed));
    const std::vector<std::string> log = run_scheduler(rows(4));
    ASSERT_NE(result_of(3), nullptr);
    EXPECT_EQ(result_of(3)->rank, "6");
    const Result* failed = result_of(4);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->status, "1~400위 조회 불완전");
    EXPECT_NE(failed->found_text.find("net::ERR_CONNECTION_RESET"), std::string::npos) << failed->found_text;
    int calls_of_four = 0;
    for (const Call& call : search_.calls) {
        calls_of_four += call.row == 4 ? 1 : 0;
    }
    EXPECT_EQ(calls_of_four, 3);
    EXPECT_EQ(matching(log, "[작업실패재배치] 키워드3 / TimeoutError").size(), 1u);
    EXPECT_EQ(matching(log, "[작업실패종료] 키워드4").size(), 1u);
    // Stored, but not counted as a page-1 find.
    EXPECT_EQ(matching(log, "[하이브리드최종] 완료 4/4 / 얕은단계정상 3/7 /").size(), 1u);
    EXPECT_EQ(matching(log, "이번 실행 완료: 4/4건 / 보류 없음").size(), 1u);
    EXPECT_EQ(load_checkpoint().results.size(), 4u);

    search_.script[2] = {{Step::protocol_error}};
    HybridRunInput input;
    input.rows = rows(1);
    HybridScheduler scheduler(run_, search_, sessions_, std::move(input));
    LogCapture quiet;
    bool ended_the_run = false;
    test::run_coro([&]() -> QCoro::Task<> {
        try {
            co_await scheduler.run();
        } catch (const cdp::Error&) {
            ended_the_run = true;
        }
    });
    EXPECT_TRUE(ended_the_run);
}

// A page that keeps closing the tab is put back only a few times; its row then ends incomplete.
TEST_F(HybridSchedulerTest, ARowWhosePageKeepsClosingTheTabEnds) {
    search_.script[2] = std::deque<Step>(20, Step(Step::target_closed));
    const std::vector<std::string> log = run_scheduler(rows(2));
    EXPECT_EQ(sessions_.reconnects, 5);
    ASSERT_NE(result_of(2), nullptr);
    EXPECT_EQ(result_of(2)->status, "1~400위 조회 불완전");
    EXPECT_EQ(matching(log, "[브라우저연결반복종료] 키워드2 / 탭·브라우저 연결이 5회 끊김").size(), 1u);
    EXPECT_EQ(matching(log, "이번 실행 완료: 2/2건 / 보류 없음").size(), 1u);
}

// The recovery check's deep task keeps the pages its attempts read.
TEST_F(HybridSchedulerTest, TheRecoveryChecksDeepTaskKeepsItsPages) {
    // A restriction just before (streak 1); the only task, a deep one, reads page 2 and is refused
    // (streak 2: it becomes the check itself); the check's navigation then times out after reading
    // page 3; its next attempt starts with both pages done.
    run_.rest_controller->after_general_restriction();
    const std::vector<InputRow> input = rows(1);
    HybridRuntimeState saved;
    DeepSearchState deep;
    deep.row = input[0];
    saved.deep_queue = {deep};
    search_.script[2] = {
        {Step::restriction, 0, {2}, 3}, {Step::navigation_timeout, 0, {3}, 4}, {Step::found, 330}};
    const std::vector<std::string> log = run_scheduler(input, saved);
    ASSERT_EQ(search_.calls.size(), 3u);
    EXPECT_EQ(search_.calls[1].completed_pages, (std::vector<int>{2}));
    EXPECT_EQ(search_.calls[2].completed_pages, (std::vector<int>{2, 3}));
    EXPECT_EQ(search_.calls[2].interrupted, 4);
    EXPECT_EQ(matching(log, "/ 깊은 회복확인 작업 /").size(), 2u);
    ASSERT_NE(result_of(2), nullptr);
    EXPECT_EQ(result_of(2)->rank, "330");
}

// Something other than a file where the state file belongs: every save warns, the run goes on.
TEST_F(HybridSchedulerTest, AFolderAtTheStateFilePathNeverFailsTheRun) {
    std::filesystem::create_directories(hybrid_runtime_state_path() / "inside");
    const std::vector<std::string> log = run_scheduler(rows(2));
    EXPECT_FALSE(matching(log, "[하이브리드상태저장경고] IoError").empty());
    EXPECT_EQ(matching(log, "이번 실행 완료: 2/2건 / 보류 없음").size(), 1u);
}

}  // namespace
}  // namespace tallyo::engine
