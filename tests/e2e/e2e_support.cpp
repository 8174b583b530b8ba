/*
 * Sets up the engine against a simulated site, either on the test's own thread or for a separate
 * process. SiteProcess starts the simulator and learns its origin, which
 * configure_engine_against_site or engine_environment then takes; both apply the same site and
 * browser arguments. The simulator is asked over HTTP for the expected ranks and its request log.
 * run_engine_main drives the in-process engine and hands back what escaped it, and
 * FastForwardClock shortens the longer rests.
 */
#include "e2e_support.h"

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTimer>

#include "engine/rank_engine/settings.h"
#include "engine/scheduler/engine_run.h"
#include "platform/platform.h"
#include "support/coro_test.h"
#include "support/test_paths.h"
#include "xlsx/xlsx.h"

namespace tallyo::test {

HttpReply http_request(const std::string& method, const std::string& url, const std::string& body,
                       int timeout_ms) {
    QNetworkAccessManager network;
    QNetworkRequest request(QUrl(QString::fromStdString(url)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    QNetworkReply* reply =
        method == "POST" ? network.post(request, QByteArray::fromStdString(body)) : network.get(request);
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // Whichever comes first, the timer or the finished reply, ends the loop, so isFinished() below
    // tells a finished exchange from a timeout. A refused connection also finishes, and its
    // missing status attribute converts to 0.
    timer.start(timeout_ms);
    loop.exec();
    HttpReply answer;
    if (reply->isFinished()) {
        answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        answer.body = reply->readAll().toStdString();
    } else {
        reply->abort();
    }
    reply->deleteLater();
    return answer;
}

int free_loopback_port() {
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    // The listener closes on return, which frees the port for the caller to bind.
    return server.serverPort();
}

SiteProcess::SiteProcess(const nlohmann::json& scenario, const std::filesystem::path& folder) {
    const std::filesystem::path scenario_file = folder / "scenario.json";
    // The folder must exist already. The temporary stream closes at the end of this statement, so
    // the scenario is written out before the simulator starts.
    std::ofstream(scenario_file) << scenario.dump(2);
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(QString::fromStdString((binary_dir() / "tests" / "site" / "tallyo-site").string()),
                   {"--scenario", QString::fromStdString(scenario_file.string())});
    if (!process_.waitForStarted(10000) || !process_.waitForReadyRead(10000)) {
        throw std::runtime_error("the site simulator did not start");
    }
    const std::string line = process_.readLine().trimmed().toStdString();
    // Takes the text after the last space of the first output line; with no space, npos + 1 wraps
    // to 0 and the whole line is the origin.
    origin_ = line.substr(line.rfind(' ') + 1);
}

SiteProcess::~SiteProcess() {
    process_.kill();
    process_.waitForFinished(5000);
}

nlohmann::json SiteProcess::truth(const std::string& keyword, int max_rank) const {
    // Encoding keeps the keyword in one parameter: "a&b" becomes "a%26b". A timed-out request
    // leaves an empty body, on which the parse below throws.
    const QString query = QUrl::toPercentEncoding(QString::fromStdString(keyword));
    const HttpReply reply = http_request("GET", origin_ + "/__control/truth?query=" + query.toStdString() +
                                                    "&max_rank=" + std::to_string(max_rank));
    return nlohmann::json::parse(reply.body);
}

std::vector<nlohmann::json> SiteProcess::log(const std::string& kind) const {
    const HttpReply reply =
        http_request("GET", origin_ + "/__control/log" + (kind.empty() ? "" : "?kind=" + kind));
    const nlohmann::json document = nlohmann::json::parse(reply.body);
    return document.at("entries").get<std::vector<nlohmann::json>>();
}

int SiteProcess::documents_for(const std::string& keyword) const {
    int count = 0;
    for (const nlohmann::json& entry : log("document")) {
        if (entry.value("query", "") == keyword) {
            ++count;
        }
    }
    return count;
}

int SiteProcess::most_documents_in_window(long long window_ms) const {
    std::vector<long long> times;
    for (const nlohmann::json& entry : log("document")) {
        times.push_back(entry.at("t_ms").get<long long>());
    }
    int most = 0;
    size_t first = 0;
    for (size_t last = 0; last < times.size(); ++last) {
        // Needs log times in ascending order and a window above zero. Times exactly one window
        // apart do not share it: with 1000 ms and times 0, 400, 1000 and 1300, the start moves
        // past 0 at 1000, and 400 to 1300 give the most, 3.
        while (times[last] - times[first] >= window_ms) {
            ++first;
        }
        most = std::max(most, static_cast<int>(last - first + 1));
    }
    return most;
}

void write_input_workbook(const std::filesystem::path& path, const std::vector<InputLine>& lines) {
    std::filesystem::create_directories(path.parent_path());
    xlsx::WorkbookWriter workbook(path);
    xlsx::SheetWriter& sheet = workbook.add_sheet("조회목록");
    sheet.write_text(1, 1, "몰이름");
    sheet.write_text(1, 2, "키워드,MID");
    sheet.write_text(1, 3, "상품링크");
    int row = 2;
    for (const InputLine& line : lines) {
        sheet.write_text(row, 1, line.shop);
        sheet.write_text(row, 2, line.keyword_and_mid);
        sheet.write_text(row, 3, line.url);
        ++row;
    }
    workbook.close();
}

namespace {

// Both ways of running the engine use this list. engine_environment joins it with spaces into one
// variable, so no argument may contain a space.
std::vector<std::string> headless_arguments() {
    return {"--headless=new",
            "--disable-gpu",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--window-size=1280,900"};
}

}  // namespace

// LOCALAPPDATA is set before the settings are initialized, so whatever they read from it lies
// under the folder. It stays set for the whole process after the return.
int configure_engine_against_site(const std::filesystem::path& folder, const std::string& site_origin) {
    ::setenv("LOCALAPPDATA", (folder / "appdata").c_str(), 1);
    engine::initialize_settings(folder);
    engine::EngineSettings& config = engine::settings();
    config.SEARCH_ORIGIN = site_origin;
    config.PORTAL_DOMAINS = {"127.0.0.1"};
    config.CHROME_EXECUTABLE.clear();
    config.CHROME_EXTRA_ARGS = headless_arguments();
    config.DEBUG_PORT = free_loopback_port();
    config.GUI_MODE = false;
    return config.DEBUG_PORT;
}

QProcessEnvironment engine_environment(const std::filesystem::path& folder, const std::string& site_origin,
                                       int debug_port) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("LOCALAPPDATA", QString::fromStdString((folder / "appdata").string()));
    environment.insert("PELK_SEARCH_ORIGIN", QString::fromStdString(site_origin));
    environment.insert("PELK_PORTAL_DOMAINS", "127.0.0.1");
    environment.insert("PELK_DEBUG_PORT", QString::number(debug_port));
    QStringList arguments;
    for (const std::string& argument : headless_arguments()) {
        arguments << QString::fromStdString(argument);
    }
    environment.insert("PELK_CHROME_ARGS", arguments.join(' '));
    // The environment starts as a copy of the system's, so values already set there are removed,
    // just as the in-process setup clears the executable and turns GUI mode off.
    environment.remove("PELK_CHROME");
    environment.remove("RANK_GUI_MODE");
    return environment;
}

std::exception_ptr run_engine_main(engine::RunContext& run, std::chrono::seconds watchdog,
                                   bool failure_expected) {
    std::exception_ptr escaped;
    run_coro(
        [&]() -> QCoro::Task<> {
            try {
                co_await engine::engine_main(&run);
            } catch (const std::exception& error) {
                // Kept as a pointer, so the caller can rethrow the exception with its own type.
                escaped = std::current_exception();
                if (!failure_expected) {
                    ADD_FAILURE() << "the run ended with: " << error.what();
                }
            } catch (...) {
                // A stop or an interrupt, which no std::exception catches: the test judges it.
                escaped = std::current_exception();
            }
        },
        watchdog);
    return escaped;
}

double FastForwardClock::monotonic() {
    return real_.monotonic() + skipped_;
}
double FastForwardClock::wall_time() {
    return real_.wall_time() + skipped_;
}

QCoro::Task<> FastForwardClock::sleep(double seconds) {
    // The stop-aware sleep waits in slices of 0.25 s, so only rests and pauses come in whole
    // slices; the short polls that wait for the page to render stay real.
    const bool rest_slice = seconds >= 0.25 - 1e-9;
    // At speed 50 a 0.25 s slice sleeps 0.005 s and adds 0.245 s to skipped_, so the clocks still
    // move by 0.25 s. A 0.1 s poll sleeps in full and adds nothing. speed_ must be above zero.
    const double real_seconds = rest_slice ? std::max(0.0, seconds) / speed_ : std::max(0.0, seconds);
    // The jump comes before the wait, so code that runs meanwhile already sees the later time.
    skipped_ += seconds - real_seconds;
    co_await real_.sleep(real_seconds);
}

}  // namespace tallyo::test
