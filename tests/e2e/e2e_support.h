// What the end-to-end tests share: the site simulator as a process, a loopback HTTP client, an
// engine configured against the simulator, input workbooks, and a clock that skips long rests.
#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include <QProcess>
#include <nlohmann/json.hpp>

#include <functional>

#include "engine/rank_engine/clock.h"
#include "engine/scheduler/run_context.h"
#include "engine/scheduler/run_observer.h"
#include "support/chrome_processes.h"

namespace tallyo::test {

// One loopback HTTP exchange, waited for in a local loop (tests only). Status 0 on failure.
struct HttpReply {
    int status = 0;
    std::string body;
};
HttpReply http_request(const std::string& method, const std::string& url, const std::string& body = {},
                       int timeout_ms = 10000);

// A free TCP port on the loopback address (free when asked; good enough for one test).
int free_loopback_port();

// The site simulator executable, started with a scenario; killed when this object dies.
class SiteProcess {
  public:
    explicit SiteProcess(const nlohmann::json& scenario, const std::filesystem::path& folder);
    ~SiteProcess();
    SiteProcess(const SiteProcess&) = delete;
    SiteProcess& operator=(const SiteProcess&) = delete;

    const std::string& origin() const { return origin_; }
    // Ground truth of a keyword: {"organic": [{"rank", "mid", "carrier", ...}], "ads": [...]}.
    nlohmann::json truth(const std::string& keyword, int max_rank = 80) const;
    // The request log's entries of one kind ("document", "api", "other"; empty: all).
    std::vector<nlohmann::json> log(const std::string& kind = {}) const;
    // Results documents asked for `keyword`.
    int documents_for(const std::string& keyword) const;
    // The most results documents inside any window of `window_ms`.
    int most_documents_in_window(long long window_ms) const;

  private:
    QProcess process_;
    std::string origin_;
};

// One input row as the seller types it: shop, "keyword,MID", URL.
struct InputLine {
    std::string shop;
    std::string keyword_and_mid;
    std::string url;
};
// Writes an input workbook with sheet "조회목록", a header row and `lines` from row 2.
void write_input_workbook(const std::filesystem::path& path, const std::vector<InputLine>& lines);

// Points the engine's settings at `folder` (engine files, per-user data, profile) and at the site
// simulator, with a headless Chromium on a free debugging port. Gives that port.
int configure_engine_against_site(const std::filesystem::path& folder, const std::string& site_origin);

// The environment for running an engine process the same way.
QProcessEnvironment engine_environment(const std::filesystem::path& folder, const std::string& site_origin,
                                       int debug_port);

// Runs the engine's main with `run` on this thread's event loop, for at most `watchdog`, and gives
// what escaped it: nullptr when the run ended normally. A failure fails the test unless
// `failure_expected`; a stop or an interrupt is the test's to judge.
std::exception_ptr run_engine_main(engine::RunContext& run, std::chrono::seconds watchdog,
                                   bool failure_expected = false);

// Real time, except that the engine's rests run `speed` times faster (the clocks jump ahead by
// the rest): a two-minute rest after a restriction takes a few seconds, while the engine's short
// polls, the page's own timers and the browser stay real.
class FastForwardClock final : public engine::Clock {
  public:
    explicit FastForwardClock(double speed = 1.0) : speed_(speed) {}
    // Changes the speed from now on (a test turns it up once the browser is connected, since a
    // browser starting up takes real time however fast the engine's clock runs).
    void set_speed(double speed) { speed_ = speed; }
    double monotonic() override;
    double wall_time() override;
    QCoro::Task<> sleep(double seconds) override;
    double skipped() const { return skipped_; }

  private:
    engine::SystemClock real_;
    double speed_;
    double skipped_ = 0.0;
};

// Hands the run's moments to whichever callbacks a test sets.
class CallbackObserver final : public engine::RunObserver {
  public:
    std::function<void()> on_connected;
    std::function<void(const engine::InputRow&)> on_row_started;
    std::function<void(const engine::InputRow&, int saved, int total)> on_row_saved;

    void connected() override {
        if (on_connected) {
            on_connected();
        }
    }
    void row_started(const engine::InputRow& row) override {
        if (on_row_started) {
            on_row_started(row);
        }
    }
    void row_saved(const engine::InputRow& row, int saved, int total) override {
        if (on_row_saved) {
            on_row_saved(row, saved, total);
        }
    }
};

}  // namespace tallyo::test
