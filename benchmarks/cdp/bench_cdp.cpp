// Round trips of the DevTools client against a headless Chromium on local pages, and the client's
// resident memory while connected. Prints "name value unit" lines.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QFile>
#include <QTimer>

#include "cdp/browser.h"
#include "cdp/browser_context.h"
#include "cdp/page.h"
#include "support/chromium.h"
#include "support/fixture_server.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

void print(const std::string& name, double value, const char* unit) {
    std::printf("%s %.3f %s\n", name.c_str(), value, unit);
    std::fflush(stdout);
}

// Median and 95th percentile of the samples, in milliseconds.
void report(const std::string& name, std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double quantile) {
        const auto index = static_cast<std::size_t>(quantile * static_cast<double>(samples.size() - 1) + 0.5);
        return samples[std::min(index, samples.size() - 1)];
    };
    print(name + "_median", at(0.5), "ms");
    print(name + "_p95", at(0.95), "ms");
}

QCoro::Task<std::vector<double>> measure(int iterations, std::function<QCoro::Task<>()> action) {
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(iterations));
    for (int iteration = 0; iteration < iterations; ++iteration) {
        const auto started = Clock::now();
        co_await action();
        samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    }
    co_return samples;
}

// VmRSS of this process in MB, when the system tells it.
std::optional<double> resident_megabytes() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() >= 2) {
                return fields[1].toDouble() / 1024.0;
            }
        }
    }
    return std::nullopt;
}

QByteArray cards_page() {
    QByteArray html =
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>cards</title></head><body><ul>";
    for (int index = 1; index <= 120; ++index) {
        const QByteArray number = QByteArray::number(index);
        html += "<li class=\"card\" data-id=\"" + number + "\"><a href=\"/product/" + number +
                "\">무선 블루투스 이어폰 상품 " + number + "</a><span class=\"price\">" +
                QByteArray::number(index * 1000) + "원</span><span class=\"shop\">스토어 " + number +
                "</span></li>";
    }
    return html + "</ul></body></html>";
}

QCoro::Task<int> run() {
    tallyo::test::FixtureServer server{std::filesystem::path()};
    server.add_page(QStringLiteral("/bench/blank.html"),
                    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>blank</title></head><body>"
                    "<p>local document</p></body></html>");
    server.add_page(QStringLiteral("/bench/cards.html"), cards_page());

    auto chromium = co_await tallyo::test::Chromium::launch();
    auto browser = chromium->browser();
    auto page = co_await browser->default_context()->new_page();

    co_await page->goto_url(server.url(QStringLiteral("/bench/cards.html")).toStdString());
    // Warm-up: the first calls compile scripts and fill caches on both sides.
    for (int warm = 0; warm < 20; ++warm) {
        co_await page->evaluate("() => 1");
    }

    // Each action is a named variable: g++ 12 double-frees a capturing lambda that shares an
    // expression with a co_await.
    std::function<QCoro::Task<>()> trivial = [page]() -> QCoro::Task<> {
        co_await page->evaluate("() => 1");
    };
    report("evaluate_trivial", co_await measure(500, trivial));

    const std::string read_cards = R"(() => Array.from(document.querySelectorAll('li.card'), (card) => ({
        id: card.dataset.id,
        title: card.querySelector('a').textContent,
        price: card.querySelector('.price').textContent,
        href: card.querySelector('a').href,
    })))";
    const json cards = co_await page->evaluate(read_cards);
    if (!cards.is_array() || cards.size() != 120) {
        std::fprintf(stderr, "the card page gave %zu cards, not 120\n", cards.size());
        co_return 1;
    }
    std::function<QCoro::Task<>()> read = [page, read_cards]() -> QCoro::Task<> {
        co_await page->evaluate(read_cards);
    };
    report("evaluate_120_cards", co_await measure(200, read));

    const std::string blank = server.url(QStringLiteral("/bench/blank.html")).toStdString();
    std::function<QCoro::Task<>()> navigate = [page, blank]() -> QCoro::Task<> {
        co_await page->goto_url(blank);
    };
    report("navigate_local", co_await measure(50, navigate));

    // At rest: connected, a tab open, nothing in flight.
    co_await page->wait_for_timeout(std::chrono::milliseconds(500));
    if (const auto megabytes = resident_megabytes()) {
        print("rss_connected_idle", *megabytes, "MB");
    }
    co_await page->close();
    co_return 0;
}

// The top-level task: reports any failure and ends the event loop with the run's status.
QCoro::Task<> run_and_exit() {
    int exit_code = 1;
    try {
        exit_code = co_await run();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tallyo-bench-cdp: %s\n", error.what());
    }
    QCoreApplication::exit(exit_code);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::optional<QCoro::Task<>> task;  // owned until the loop ends
    QTimer::singleShot(0, &app, [&task] { task.emplace(run_and_exit()); });
    return app.exec();
}
