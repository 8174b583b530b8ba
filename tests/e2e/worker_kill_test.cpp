// The worker killed at random moments, as a power cut or a crash would end it, and started again
// with the same files until it finishes: nothing is lost, nothing finished is searched again, and
// every file it keeps is whole after every kill.
#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <QProcess>
#include <QTemporaryDir>

#include "e2e_support.h"
#include "support/test_paths.h"
#include "xlsx/xlsx.h"

namespace tallyo::test {
namespace {

using nlohmann::json;

// One input row together with the rank the site will give it. Keywords must differ from each
// other, because the scenario, the stored sets and the final rank map are all keyed by keyword
// alone.
struct Planted {
    std::string keyword;
    std::string mid;
    int rank;  // 0: not in the results
};

// A JSON file that must be whole whenever it exists; gives its value (null when absent).
json whole_json_file(const std::filesystem::path& path) {
    // A kill can come before the first save, so an absent file is accepted; only a file that
    // exists must parse.
    if (!std::filesystem::exists(path)) {
        return nullptr;
    }
    std::ifstream in(path, std::ios::binary);
    return json::parse(in);  // throws on a torn file, failing the test
}

// Holds what has to outlive a single worker: one folder and one debug port serve every start, so
// each new process finds the checkpoint and browser profile of the one killed before it.
class WorkerKillTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.isValid());
        port_ = free_loopback_port();
    }
    // Killing the worker ends that process alone, so a Chrome still listening on the port is ended
    // here.
    void TearDown() override { end_debug_chrome(port_); }
    std::filesystem::path dir() const { return folder_.path().toStdString(); }
    std::filesystem::path run_file(const char* name) const { return dir() / "run" / name; }

    // Every start gets the same arguments. Resuming depends on the checkpoint path staying the
    // same, and 400 as the maximum rank covers the deepest product, planted at 390.
    QStringList worker_arguments() const {
        auto text = [](const std::filesystem::path& path) { return QString::fromStdString(path.string()); };
        return {"--engine-worker",
                "--input",
                text(run_file("input.xlsx")),
                "--result",
                text(dir() / "out" / "result.xlsx"),
                "--checkpoint",
                text(run_file("checkpoint.json")),
                "--debug",
                text(run_file("debug")),
                "--profile",
                text(dir() / "profile"),
                "--stop-file",
                text(run_file("stop.flag")),
                "--speed-profile",
                "fast",
                "--max-rank",
                "400"};
    }

    QTemporaryDir folder_;
    int port_ = 0;
};

TEST_F(WorkerKillTest, KilledAtRandomMomentsItResumesAndFinishesWithNothingLostOrRepeated) {
    const std::vector<Planted> products{
        {"접이식 의자", "88900000001", 3},   {"스텐 냄비", "88900000002", 70},
        {"면 이불", "88900000003", 95},      {"우드 선반", "88900000004", 150},
        {"유리 주전자", "88900000005", 230}, {"라탄 바구니", "88900000006", 310},
        {"실리콘 매트", "88900000007", 390}, {"도자기 접시", "88900000008", 0},
    };
    json scenario = {{"keywords", json::object()}};
    std::vector<InputLine> lines;
    for (const Planted& product : products) {
        // A product with rank 0 still gets its keyword, with an empty setup and no plant, so its
        // search runs and must end without a rank.
        scenario["keywords"][product.keyword] =
            product.rank > 0
                ? json{{"plants",
                        json::array(
                            {{{"mid", product.mid}, {"rank", product.rank}, {"carrier", "catalog_link"}}})}}
                : json::object();
        lines.push_back({"몰", product.keyword + "," + product.mid, ""});
    }
    // The simulator is created outside the start loop, so its log runs on across all workers and
    // an index taken at one kill stays valid at the end.
    SiteProcess site(scenario, dir());
    write_input_workbook(run_file("input.xlsx"), lines);
    const QProcessEnvironment environment = engine_environment(dir(), site.origin(), port_);

    // The fixed seed repeats the same series of delays in every test run, though how far the
    // worker gets in each delay still varies.
    std::mt19937 random(20261218);
    std::uniform_int_distribution<int> delay_ms(3000, 12000);
    // Keywords stored in the checkpoint at each kill, and the simulator's log length then.
    std::vector<std::pair<std::set<std::string>, std::size_t>> stored_at_kill;
    int kills = 0;
    int exit_code = -1;
    // Ends at the first exit code 0. Ten starts that are killed are followed by an eleventh with
    // ten minutes to finish; the bound of 40 stops a worker that keeps exiting with 1.
    for (int start = 0; start < 40 && exit_code != 0; ++start) {
        QProcess worker;
        worker.setProcessEnvironment(environment);
        worker.setProcessChannelMode(QProcess::MergedChannels);
        worker.setStandardOutputFile(
            QString::fromStdString((dir() / fmt::format("worker-{}.log", start)).string()));
        worker.start(QString::fromStdString((binary_dir() / "src" / "Tallyo").string()), worker_arguments());
        ASSERT_TRUE(worker.waitForStarted(10000));
        // Counts kills, not starts: a start that exits by itself with 1 uses up none of the ten.
        const bool killing = kills < 10;
        const bool ended = worker.waitForFinished(killing ? delay_ms(random) : 600000);
        if (!ended) {
            ASSERT_TRUE(killing) << "the last run did not end within ten minutes";
            worker.kill();
            // The process must be gone before its files are read, or a write still under way could
            // look like a torn file.
            worker.waitForFinished(10000);
            ++kills;
            const json checkpoint = whole_json_file(run_file("checkpoint.json"));
            // Parsed only for the exception a torn file raises; the value is not needed.
            whole_json_file(run_file("checkpoint_hybrid_v225.json"));
            std::set<std::string> stored;
            if (checkpoint.is_object()) {
                for (const json& result : checkpoint.value("results", json::array())) {
                    stored.insert(result.value("keyword", ""));
                }
            }
            // With 3 keywords stored and 25 log entries at this kill, entries from index 25 on may
            // name none of those 3. A keyword searched but not yet stored may appear again.
            stored_at_kill.emplace_back(stored, site.log().size());
            continue;
        }
        ASSERT_EQ(worker.exitStatus(), QProcess::NormalExit);
        exit_code = worker.exitCode();
        ASSERT_TRUE(exit_code == 0 || exit_code == 1) << "exit " << exit_code;
    }
    ASSERT_EQ(exit_code, 0);
    // Fails when the worker finishes before ten kills, since the test would then have proved less
    // than it claims.
    EXPECT_GE(kills, 10);

    // Every row once, at its true rank.
    const xlsx::Workbook result = xlsx::Workbook::open(dir() / "out" / "result.xlsx");
    const xlsx::Sheet& sheet = result.sheet_at(0);
    // A missing cell reads as empty text, the same value expected for a product that is not in the
    // results.
    auto text_at = [&](int row, const char* column) {
        const xlsx::Cell* cell = sheet.cell(row, column);
        return cell ? cell->as_text() : std::string();
    };
    std::map<std::string, std::vector<std::string>> ranks;  // keyword -> rank texts
    for (const int row : sheet.row_numbers()) {
        if (row > 1) {
            ranks[text_at(row, "C")].push_back(text_at(row, "F"));
        }
    }
    for (const Planted& product : products) {
        // Indexing the map creates an empty list for a keyword missing from the sheet, so a lost
        // row shows as size 0 and a repeated one as 2 or more.
        ASSERT_EQ(ranks[product.keyword].size(), 1u) << product.keyword;
        EXPECT_EQ(ranks[product.keyword][0], product.rank > 0 ? std::to_string(product.rank) : "")
            << product.keyword;
    }

    // A row stored before a kill is never searched again after it.
    const std::vector<json> log = site.log();
    // Each kill is checked against the whole rest of the log, so a row stored early is guarded
    // through all later starts.
    for (const auto& [stored, log_length] : stored_at_kill) {
        for (std::size_t index = log_length; index < log.size(); ++index) {
            const std::string query = log[index].value("query", "");
            EXPECT_EQ(stored.count(query), 0u) << query << " searched again after it was stored";
        }
    }
    // This file may exist after a kill but must be gone once a run has finished with exit code 0.
    EXPECT_FALSE(std::filesystem::exists(run_file("checkpoint_hybrid_v225.json")));
}

}  // namespace
}  // namespace tallyo::test
