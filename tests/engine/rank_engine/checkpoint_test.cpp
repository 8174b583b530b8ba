/*
 * Checks saving and loading of the checkpoint file: layout, round trip, damaged content, number
 * ranges, special files, Korean paths and leftovers. The fixture gives each test a fresh folder
 * and points the global settings at it; tests then save through the engine or write raw text,
 * load, and compare. A damaged file is expected to be renamed beside the original name and
 * reported in the log, so several tests look at the folder and the captured log as well as at the
 * loaded value.
 */
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <QTemporaryDir>

#include "engine/rank_engine/checkpoint.h"
#include "engine/rank_engine/log.h"
#include "engine/rank_engine/settings.h"
#include "platform/platform.h"

namespace tallyo::engine {
namespace {

class CheckpointTest : public ::testing::Test {
  protected:
    // The settings are global, so they are set anew before each test and do not keep the folder of
    // the test before. A limit changed inside a test, such as EXTENDED_MAX_RANK, relies on this
    // too.
    void SetUp() override {
        ASSERT_TRUE(folder_.isValid());
        initialize_settings(folder_.path().toStdString());
    }
    std::filesystem::path path() const { return settings().CHECKPOINT_FILE; }
    // The stream is a temporary that closes at the end of the statement, so the text is on file
    // before the caller loads it. Existing content is replaced.
    void write(const std::string& text) const { std::ofstream(path(), std::ios::binary) << text; }
    std::string read() const { return read(path()); }
    static std::string read(const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream buffer;
        buffer << in.rdbuf();
        return buffer.str();
    }

    std::vector<std::filesystem::path> damaged_copies() const {
        std::vector<std::filesystem::path> copies;
        for (const auto& entry : std::filesystem::directory_iterator(path().parent_path())) {
            // rfind with position 0 can match only at the start, which makes it a prefix test.
            if (entry.path().filename().string().rfind("checkpoint.json.damaged-", 0) == 0) {
                copies.push_back(entry.path());
            }
        }
        return copies;
    }

    QTemporaryDir folder_;
};

Result sample() {
    Result result;
    result.row_number = 4;
    result.keyword = "블루 운동화";
    result.mid = "8812345678";
    result.rank = "57";
    result.status = "발견";
    result.checked_items = 57;
    result.found_url = "https://example.test/p/1";
    result.found_text = "제목 | 내용";
    result.checked_at = "2025-03-04 09:05:07";
    result.shop_name = "몰";
    // Left empty on purpose: the key must still be written, as the key order check in the round
    // trip looks for it.
    result.product_url = "";
    return result;
}

// The ids are passed as b, a and must appear as a, b, so the same progress gives the same text
// whatever order it was collected in.
TEST_F(CheckpointTest, RoundTripKeepsKeyOrderSortedIdsAndKoreanText) {
    save_checkpoint({"b|x", "a|y"}, {sample()});
    const std::string text = read();
    EXPECT_LT(text.find("\"completed\""), text.find("\"results\""));
    EXPECT_LT(text.find("\"a|y\""), text.find("\"b|x\""));
    const char* keys[] = {"row_number", "keyword",       "mid",        "rank",
                          "status",     "checked_items", "found_url",  "found_text",
                          "checked_at", "shop_name",     "product_url"};
    size_t previous = 0;
    for (const char* key : keys) {
        // The quotes are part of the search, so "mid" cannot match inside a longer word. Each key
        // must lie behind the one before it, which pins the order of the eleven keys.
        const size_t at = text.find(std::string("\"") + key + "\"");
        ASSERT_NE(at, std::string::npos) << key;
        EXPECT_GT(at, previous) << key;
        previous = at;
    }
    EXPECT_NE(text.find("블루 운동화"), std::string::npos);        // not \u-escaped
    EXPECT_NE(text.find("\n  \"completed\""), std::string::npos);  // two-space indent

    const Checkpoint loaded = load_checkpoint();
    EXPECT_EQ(loaded.completed, (std::set<std::string>{"a|y", "b|x"}));
    ASSERT_EQ(loaded.results.size(), 1u);
    EXPECT_EQ(loaded.results[0], sample());
}

std::string with_row_number(std::string record, const char* number) {
    // The first "2," in the record is the row number with its comma, and only the digit is
    // replaced. The record comes by value, so the caller's text stays unchanged for the next case.
    return record.replace(record.find("2,"), 1, number);
}

// One bad record is enough to refuse the whole file: even the intact "completed" list of a case is
// not taken over, so no half-read progress is used.
TEST_F(CheckpointTest, DamagedOrIncompatibleCheckpointsLoadAsEmpty) {
    // Left without its closing brace, so that a case can append a further key before closing it.
    // It has the nine required fields; shop_name and product_url may be missing.
    const std::string record =
        R"({"row_number": 2, "keyword": "k", "mid": "1", "rank": "", "status": "s", "checked_items": 3,)"
        R"( "found_url": "", "found_text": "", "checked_at": "t")";
    const std::string cases[] = {
        R"({"completed": ["a"], "results": [)",                                  // torn
        R"({"completed": ["a"], "results": [)" + record + R"(, "extra": 1}]})",  // unknown key
        R"({"completed": ["a"], "results": [{"row_number": 2}]})",               // missing fields
        R"({"completed": ["a"], "results": [)" + record.substr(0, record.find(", \"checked_at\"")) + "}]}",
        R"({"completed": "a", "results": []})",                                      // wrong shape
        R"({"completed": ["a"], "results": [)" + record + R"(, "shop_name": 5}]})",  // wrong type
        "[1, 2]",
        "",
        // Out of range: get<int>() would wrap these to row 2 and row 0.
        R"({"results": [)" + with_row_number(record, "4294967298") + "}]}",
        R"({"results": [)" + with_row_number(record, "-4294967296") + "}]}",
        R"({"results": [)" + with_row_number(record, "18446744073709551615") + "}]}",
    };
    for (const std::string& text : cases) {
        write(text);
        // Created anew for each case, so the expected count of one log line covers this load
        // alone.
        LogCapture log;
        const Checkpoint loaded = load_checkpoint();
        EXPECT_TRUE(loaded.completed.empty()) << text;
        EXPECT_TRUE(loaded.results.empty()) << text;
        // The damaged file is kept beside, whole, so the next save cannot destroy what it held.
        EXPECT_FALSE(std::filesystem::exists(path())) << text;
        const std::vector<std::filesystem::path> aside = damaged_copies();
        // Stops before aside[0] is used if no copy was made. More than one copy would mean that an
        // earlier case was not cleared away.
        ASSERT_EQ(aside.size(), 1u) << text;
        EXPECT_EQ(read(aside[0]), text);
        // A time stamp that every file system takes in a name (no colon).
        EXPECT_TRUE(std::regex_match(aside[0].filename().string(),
                                     std::regex(R"(checkpoint\.json\.damaged-\d{8}-\d{6})")))
            << aside[0];
        ASSERT_EQ(log.lines().size(), 1u) << text;
        EXPECT_NE(log.lines()[0].find("체크포인트가 손상되어 " + aside[0].filename().string()),
                  std::string::npos)
            << log.lines()[0];
        // Clears the folder for the next case, which again expects exactly one copy.
        std::filesystem::remove(aside[0]);
    }
    // The same record, closed properly, loads. This shows that the cases above fail because of
    // their changes and not because of the shared text.
    write(R"({"completed": ["a"], "results": [)" + record + "}]}");
    const Checkpoint loaded = load_checkpoint();
    EXPECT_EQ(loaded.completed.size(), 1u);
    ASSERT_EQ(loaded.results.size(), 1u);
    EXPECT_EQ(loaded.results[0].shop_name, "");
    std::filesystem::remove(path());
    // A file that does not exist gives an empty checkpoint, which is the normal state before the
    // first save.
    EXPECT_TRUE(load_checkpoint().results.empty());
}

// The limit applies on loading: 480 comes back as 400 and -3 as 0. Changing the limit between two
// loads of the same file therefore changes the result.
TEST_F(CheckpointTest, CheckedItemsAreClampedToTheRankLimit) {
    Result big = sample();
    big.checked_items = 480;
    Result negative = sample();
    negative.checked_items = -3;
    save_checkpoint({}, {big, negative});
    settings().EXTENDED_MAX_RANK = 400;
    Checkpoint loaded = load_checkpoint();
    ASSERT_EQ(loaded.results.size(), 2u);
    EXPECT_EQ(loaded.results[0].checked_items, 400);
    EXPECT_EQ(loaded.results[1].checked_items, 0);
    settings().EXTENDED_MAX_RANK = 0;
    // A limit of 0 is treated as 1, so the saved 480 is cut to 1 and not to 0.
    EXPECT_EQ(load_checkpoint().results[0].checked_items, 1);

    // Counts beyond any int are still big counts, never wrapped round to 0 or below.
    settings().EXTENDED_MAX_RANK = 400;
    // The first value is 2 to the power of 40, whose low 32 bits are all zero: cut down to an int
    // it would read as 0 instead of the limit. The second would turn into -1 in the same way.
    for (const char* huge : {"1099511627776", "18446744073709551615", "-1099511627776"}) {
        nlohmann::ordered_json record = result_to_record(sample());
        // Replaced in the JSON because the int field of Result cannot hold these numbers.
        record["checked_items"] = nlohmann::ordered_json::parse(huge);
        nlohmann::ordered_json document;
        // There is no "completed" key here and the record still loads, so that key may be absent.
        document["results"] = nlohmann::ordered_json::array({record});
        write(document.dump());
        loaded = load_checkpoint();
        ASSERT_EQ(loaded.results.size(), 1u) << huge;
        EXPECT_EQ(loaded.results[0].checked_items, huge[0] == '-' ? 0 : 400) << huge;
    }
}

// Opening a FIFO for reading blocks until some process opens it for writing, so the file type has
// to be checked before the open.
TEST_F(CheckpointTest, APathThatIsNoRegularFileIsNeverOpened) {
    ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0);
    LogCapture log;
    const Checkpoint loaded = load_checkpoint();  // opening the FIFO would wait here forever
    EXPECT_TRUE(loaded.results.empty());
    EXPECT_TRUE(log.contains("FIFO"));
    EXPECT_TRUE(std::filesystem::is_fifo(path()));  // left as it is, not set aside or replaced
    // Saving must fail loudly: renaming a new file over this path would remove the FIFO. The check
    // below confirms that it is still there.
    EXPECT_THROW(save_checkpoint({}, {sample()}), std::runtime_error);
    EXPECT_TRUE(std::filesystem::is_fifo(path()));
}

// Saving, loading and keeping a damaged copy aside, all under Korean folder and file names.
TEST_F(CheckpointTest, KoreanFolderAndFileNames) {
    const std::filesystem::path file =
        platform::path_from_utf8(folder_.path().toStdString() + "/작업 폴더/진행 상황.json");
    // The test does not create the folder 작업 폴더 itself, so saving has to create the missing parent
    // folder.
    save_checkpoint(file, {"2|몰|운동화|1|"}, {sample()});
    EXPECT_EQ(load_checkpoint(file).results.size(), 1u);
    // Overwrites the good checkpoint with a lone brace, which is incomplete JSON and sends the
    // load down the damaged path.
    std::ofstream(file, std::ios::binary) << "{";
    LogCapture log;
    EXPECT_TRUE(load_checkpoint(file).results.empty());
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
        names.push_back(platform::path_to_utf8(entry.path().filename()));
    }
    // A single name means that the file was renamed and not copied: the original is gone and its
    // damaged copy is the one entry left.
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind("진행 상황.json.damaged-", 0), 0u) << names[0];
    EXPECT_TRUE(log.contains("체크포인트가 손상되어 " + names[0]));
}

// The second save replaces an existing file, the first does not, so both ways are covered.
// Counting every entry in the folder finds a leftover whatever its name.
TEST_F(CheckpointTest, AtomicWriteLeavesNoTemporaryFile) {
    save_checkpoint({"a"}, {});
    save_checkpoint({"a", "b"}, {});
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(path().parent_path())) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 1);
}

}  // namespace
}  // namespace tallyo::engine
