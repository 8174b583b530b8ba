// A process killed at random moments while it rewrites its checkpoint always leaves the old or the
// new file, each complete JSON.
#include <fstream>
#include <random>

#include <gtest/gtest.h>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <nlohmann/json.hpp>

#include "support/test_paths.h"

namespace tallyo::test {
namespace {

// The 25 runs share one checkpoint path, so from the second run on the writer replaces an existing
// file, and a kill can fall at any point of that replacement.
TEST(AtomicCheckpoint, KilledWriterNeverLeavesATornFile) {
    QTemporaryDir folder;
    const std::filesystem::path checkpoint =
        std::filesystem::path(folder.path().toStdString()) / "checkpoint.json";
    const QString writer = QString::fromStdString(
        (binary_dir() / "tests" / "engine" / "rank_engine" / "tallyo-checkpoint-writer").string());
    // The fixed seed repeats the same delays on every run with the same library. The exact moment
    // of the kill still varies with scheduling.
    std::mt19937 random(20261218);
    std::uniform_int_distribution<int> delay_ms(1, 60);
    int previous_rows = 0;
    for (int attempt = 0; attempt < 25; ++attempt) {
        QProcess process;
        process.start(writer, {QString::fromStdString(checkpoint.string())});
        ASSERT_TRUE(process.waitForStarted(5000));
        // No earlier run has left a file yet, so the first attempt waits for the writer's output
        // before the delay starts. Later attempts need no wait, as the old file must still be
        // there.
        if (attempt == 0) {
            ASSERT_TRUE(process.waitForReadyRead(5000));
        }
        QThread::msleep(static_cast<unsigned long>(delay_ms(random)));
        process.kill();
        // Waits for the process to end, so the file and folder are not read while the writer still
        // runs.
        process.waitForFinished(5000);

        std::ifstream in(checkpoint, std::ios::binary);
        ASSERT_TRUE(in.good()) << "attempt " << attempt;
        nlohmann::json document;
        ASSERT_NO_THROW(document = nlohmann::json::parse(in)) << "torn checkpoint at attempt " << attempt;
        const auto& results = document.at("results");
        ASSERT_EQ(results.size(), document.at("completed").size());
        ASSERT_FALSE(results.empty());
        for (size_t index = 0; index < results.size(); ++index) {
            // Rows count up from 2 without gaps, so index 0 must hold row 2. A lost or reordered
            // record would show here even in valid JSON.
            EXPECT_EQ(results[index].at("row_number").get<int>(), static_cast<int>(index) + 2);
        }
        previous_rows = static_cast<int>(results.size());
        for (const auto& entry : std::filesystem::directory_iterator(checkpoint.parent_path())) {
            if (entry.path() != checkpoint) {
                // A kill between write and rename may leave the writer's temporary file; never the target
                // torn.
                EXPECT_EQ(entry.path().extension(), ".tmp") << entry.path();
            }
        }
    }
    EXPECT_GT(previous_rows, 0);
}

}  // namespace
}  // namespace tallyo::test
