// A seller's whole extended run, timed in real time: the worker engine and its real Chromium
// against the site simulator, every rest and slot wait as long as in a real run (the fast speed
// profile). Prints the engine's own time split, the documents per row, the most documents in any
// 60 s and whether every rank is exact; 1 when a figure misses its mark. Run by hand; a run
// takes minutes.
//   tallyo-bench-run morning|deep [quick] [log file]
//     morning: 60 rows, 42 on page 1 and 18 on pages 2 to 5   (mark: within 480 s)
//     deep:    20 rows, 4 on page 1 and 16 on pages 2 to 5     (mark: at most 1.15 documents a row)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTimer>

#include "e2e_support.h"
#include "engine/rank_engine/checkpoint.h"
#include "engine/rank_engine/clock.h"
#include "engine/rank_engine/log.h"
#include "engine/rank_engine/settings.h"
#include "engine/scheduler/engine_run.h"
#include "engine/scheduler/run_context.h"

namespace {

using nlohmann::json;
using tallyo::test::InputLine;

struct Planted {
    std::string keyword;
    std::string mid;
    int rank = 0;
};

constexpr const char* kCarriers[] = {"catalog_link", "nvmid_param", "tracking_percent", "data_nv_mid",
                                     "card_attr"};

// `rows` rows, the ones at `deep` positions of every ten on pages 2 to 5, the others on page 1;
// ranks spread over their pages, carriers taken in turn.
std::vector<Planted> list_of(int rows, const std::vector<int>& deep_positions) {
    std::vector<Planted> list;
    int shallow_index = 0;
    int deep_index = 0;
    for (int index = 0; index < rows; ++index) {
        const bool deep =
            std::find(deep_positions.begin(), deep_positions.end(), index % 10) != deep_positions.end();
        Planted planted;
        planted.keyword = fmt::format("아침 점검 상품 {:02d}", index + 1);
        planted.mid = fmt::format("8851{:07d}", index + 1);
        planted.rank = deep ? 81 + (deep_index++ * 71) % 320 : 1 + (shallow_index++ * 37) % 80;
        list.push_back(planted);
    }
    return list;
}

std::string line_with(const std::vector<std::string>& lines, const std::string& tag) {
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        if (line->find(tag) != std::string::npos) {
            return *line;
        }
    }
    return "(no " + tag + " line)";
}

QCoro::Task<int> run(std::string kind, bool quick, std::string log_path) {
    const bool morning = kind == "morning";
    const std::vector<Planted> products =
        morning ? list_of(60, {2, 5, 8}) : list_of(20, {1, 2, 3, 4, 6, 7, 8, 9});
    QTemporaryDir folder;
    const std::filesystem::path dir = folder.path().toStdString();
    json scenario = {{"keywords", json::object()}};
    std::vector<InputLine> lines;
    for (std::size_t index = 0; index < products.size(); ++index) {
        const Planted& product = products[index];
        scenario["keywords"][product.keyword]["plants"].push_back(
            {{"mid", product.mid}, {"rank", product.rank}, {"carrier", kCarriers[index % 5]}});
        lines.push_back({"벤치몰", product.keyword + "," + product.mid, ""});
    }
    // By default the site's own lazy drawing; "quick" draws in the batches the whole-run tests
    // use, as on a machine that is not busy.
    if (quick) {
        scenario["lazy"] = {{"initial", 16}, {"batch", {10, 14}}, {"delay_ms", {20, 40}}};
    }
    tallyo::test::SiteProcess site(scenario, dir);
    const int port = tallyo::test::configure_engine_against_site(dir, site.origin());
    tallyo::engine::settings().RUN_MODE = tallyo::engine::RunMode::extended400;
    tallyo::engine::apply_extended_speed_profile("fast");
    tallyo::test::write_input_workbook(tallyo::engine::settings().INPUT_FILE, lines);

    tallyo::engine::LogCapture log(false);
    tallyo::engine::RunContext context;
    const auto started = std::chrono::steady_clock::now();
    int status = 0;
    try {
        co_await tallyo::engine::engine_main(&context);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "the run ended with: %s\n", error.what());
        status = 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    tallyo::test::end_debug_chrome(port);
    if (!log_path.empty()) {
        std::ofstream out(log_path);
        for (const std::string& line : log.lines()) {
            out << line << '\n';
        }
    }

    const tallyo::engine::Checkpoint saved =
        tallyo::engine::load_checkpoint(tallyo::engine::settings().CHECKPOINT_FILE);
    int exact = 0;
    for (const Planted& product : products) {
        const auto found = std::find_if(saved.results.begin(), saved.results.end(), [&](const auto& result) {
            return result.keyword == product.keyword;
        });
        if (found != saved.results.end() && found->rank == std::to_string(product.rank)) {
            ++exact;
        } else {
            std::fprintf(stderr, "%s: rank %s, planted %d\n", product.keyword.c_str(),
                         found == saved.results.end() ? "none" : found->rank.c_str(), product.rank);
        }
    }
    const int documents = static_cast<int>(site.log("document").size());
    const int api_calls = static_cast<int>(site.log("api").size());
    const int most_in_minute = site.most_documents_in_window(60000);
    const double per_row = static_cast<double>(documents) / static_cast<double>(products.size());
    const double floor = std::max(0, documents - 10) * 6.0;
    int deep_rows = 0;
    for (const Planted& product : products) {
        deep_rows += product.rank > 80 ? 1 : 0;
    }

    std::printf("%s list: %zu rows, %d on pages 2 to 5, %s drawing\n", kind.c_str(), products.size(),
                deep_rows, quick ? "quick" : "the site's own");
    std::printf("%s\n%s\n", line_with(log.lines(), "[시간집계]").c_str(),
                line_with(log.lines(), "[단계시간]").c_str());
    std::printf("run_seconds %.1f s\n", seconds);
    std::printf("documents %d\n", documents);
    std::printf("page_api_calls %d\n", api_calls);
    std::printf("documents_per_row %.3f\n", per_row);
    std::printf("most_documents_in_60s %d (limit 10)\n", most_in_minute);
    std::printf("document_floor %.0f s (10 documents free, then one every 6 s)\n", floor);
    std::printf("exact_ranks %d/%zu\n", exact, products.size());
    const auto mark = [&status](bool kept, const std::string& text) {
        std::printf("%-58s %s\n", text.c_str(), kept ? "kept" : "MISSED");
        status |= kept ? 0 : 1;
    };
    mark(exact == static_cast<int>(products.size()), "every rank exact");
    mark(most_in_minute <= 10, "at most 10 documents in any 60 s");
    if (morning) {
        mark(seconds <= 480.0, fmt::format("run within 480 s: {:.1f} s", seconds));
    } else {
        mark(per_row <= 1.15, fmt::format("at most 1.15 documents a row: {:.3f}", per_row));
    }
    co_return status;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const std::string kind = argc > 1 ? argv[1] : "morning";
    if (kind != "morning" && kind != "deep") {
        std::fprintf(stderr, "usage: tallyo-bench-run morning|deep [quick] [log file]\n");
        return 2;
    }
    int next = 2;
    const bool quick = argc > next && std::string(argv[next]) == "quick";
    next += quick ? 1 : 0;
    const std::string log_path = argc > next ? argv[next] : "";
    // The simulator is found in the build tree this benchmark was built in.
    if (std::getenv("TALLYO_BINARY_DIR") == nullptr) {
        const std::filesystem::path build =
            std::filesystem::path(QCoreApplication::applicationDirPath().toStdString())
                .parent_path()
                .parent_path();
        ::setenv("TALLYO_BINARY_DIR", build.c_str(), 1);
    }
    int status = 1;
    std::optional<QCoro::Task<>> task;
    QTimer::singleShot(0, [&]() {
        task.emplace([](std::string kind, bool quick, std::string log_path, int* status) -> QCoro::Task<> {
            try {
                *status = co_await run(kind, quick, log_path);
            } catch (const std::exception& error) {
                std::fprintf(stderr, "benchmark failed: %s\n", error.what());
            }
            QCoreApplication::quit();
        }(kind, quick, log_path, &status));
    });
    app.exec();
    return status;
}
