/*
 * Records check runs in a HistoryStore on a file in a temporary folder and reads them back, often
 * through a second store on the same file to prove that they were saved. A raw SQLite connection
 * plays the other program: it prepares files of an older or later schema and holds locks. Other
 * tests cover damaged files, the import of older records and the export to a workbook. Stores and
 * raw connections are closed by leaving their scope, so the blocks inside the tests decide what is
 * open at the same time.
 */
#include "client/history_store.h"

#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUuid>
#include <QVariant>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "client/client_fixtures.h"
#include "client/client_text.h"
#include "client/history_export.h"

namespace tallyo::client {
namespace {

// The fixed values are relied on by the tests: 80 checked items and the shop 테스트몰 are expected
// again when rows are read back or exported. Rank and count are texts, since a row without a rank
// carries "-".
ResultRow row(const std::string& keyword, const std::string& mid, const std::string& rank,
              const std::string& status, const std::string& time, const std::string& ad_slot = "") {
    ResultRow result{3, keyword, mid, rank, status, "80", time, "", ad_slot, "테스트몰"};
    return result;
}

std::string file_bytes(const std::filesystem::path& path) {
    // Binary mode keeps line ends as they are, so the result can be compared byte for byte.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A connection of its own to the file, as another program (or a second window) would hold it.
class RawConnection {
  public:
    // Qt keeps connections in a registry by name, and adding a second one under the same name
    // replaces the first. A fresh UUID keeps this connection apart from the store's and from other
    // raw ones.
    explicit RawConnection(const std::filesystem::path& file) : name_(QUuid::createUuid().toString()) {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name_);
        db.setDatabaseName(QString::fromStdString(path_to_utf8(file)));
        EXPECT_TRUE(db.open());
    }
    // removeDatabase must not run while a handle to the connection exists. The temporary used for
    // closing is gone at the end of its statement, and no member holds one; only the name is kept.
    ~RawConnection() {
        QSqlDatabase::database(name_).close();
        QSqlDatabase::removeDatabase(name_);
    }
    bool exec(const QString& statement) {
        QSqlQuery query(QSqlDatabase::database(name_));
        return query.exec(statement);
    }
    // Gives the first column of the first row. A failed statement and an empty result both give an
    // invalid QVariant, which toInt() would turn into 0.
    QVariant value(const QString& statement) {
        QSqlQuery query(QSqlDatabase::database(name_));
        if (!query.exec(statement) || !query.next()) {
            return {};
        }
        return query.value(0);
    }

  private:
    QString name_;
};

class HistoryStoreTest : public ::testing::Test {
  protected:
    // A fatal failure in SetUp keeps the test body from running, so no test works with a folder
    // that could not be created.
    void SetUp() override { ASSERT_TRUE(folder_.isValid()); }
    std::filesystem::path dir() const { return utf8_to_path(folder_.path().toStdString()); }
    std::filesystem::path file() const { return history_file(dir()); }

    QTemporaryDir folder_;
};

TEST_F(HistoryStoreTest, TwoRunsAreKeptAndReadBackAfterReopening) {
    {
        // The block ends the store's life before the file is opened again, so what is read later
        // comes from the file and not from memory.
        HistoryStore store(file());
        ASSERT_TRUE(store.available()) << store.notice();
        EXPECT_EQ(store.schema_version(), HistoryStore::SCHEMA_VERSION);
        // The four rows cover the four outcomes: found, not found, incomplete and error. The
        // outcome is derived from the rank and status texts.
        ASSERT_TRUE(
            store.record_run("run-1", "fast",
                             {row("신발", "111", "12", "발견", "2026-12-01 09:00:00", "1페이지 광고 2번째"),
                              row("신발", "222", "-", "1~400위 내 미발견", "2026-12-01 09:01:00"),
                              row("가방", "333", "-", "1~400위 조회 불완전", "2026-12-01 09:02:00"),
                              row("모자", "444", "-", "브라우저종료", "2026-12-01 09:03:00")}));
        ASSERT_TRUE(store.record_run("run-2", "normal",
                                     {row("신발", "111", "7", "발견", "2026-12-02 09:00:00"),
                                      row("신발", "222", "31", "발견", "2026-12-02 09:01:00")}));
    }
    HistoryStore reopened(file());
    ASSERT_TRUE(reopened.available()) << reopened.notice();
    // Four checks of the first run and two of the second.
    EXPECT_EQ(reopened.check_count(), 6);

    // Checks of a product come back oldest first, which the indexes below depend on.
    const std::vector<HistoryCheck> shoes = reopened.checks({"신발", "111"});
    ASSERT_EQ(shoes.size(), 2u);
    EXPECT_EQ(shoes[0].run_id, "run-1");
    EXPECT_EQ(shoes[0].rank, 12);
    EXPECT_EQ(shoes[0].outcome, CheckOutcome::found);
    EXPECT_EQ(shoes[0].speed_profile, "fast");
    EXPECT_EQ(shoes[0].ad_slot, "1페이지 광고 2번째");
    EXPECT_EQ(shoes[0].shop_name, "테스트몰");
    EXPECT_EQ(shoes[0].checked_items, 80);
    EXPECT_EQ(shoes[1].rank, 7);
    EXPECT_EQ(shoes[1].speed_profile, "normal");

    // Each product is judged by its oldest check. "222" was found at rank 31 in the second run,
    // but its first check is the one expected as not_found.
    const struct {
        HistoryProduct product;
        CheckOutcome first;
    } outcomes[] = {
        {{"신발", "222"}, CheckOutcome::not_found},
        {{"가방", "333"}, CheckOutcome::incomplete},
        {{"모자", "444"}, CheckOutcome::error},
    };
    for (const auto& expected : outcomes) {
        const std::vector<HistoryCheck> checks = reopened.checks(expected.product);
        ASSERT_FALSE(checks.empty()) << expected.product.keyword;
        EXPECT_EQ(checks.front().outcome, expected.first) << expected.product.keyword;
        // A check stored with "-" reads back as rank 0, so 0 means that there is no rank.
        EXPECT_EQ(checks.front().rank, 0) << expected.product.keyword;
    }

    // Only checks from the chosen day on.
    EXPECT_EQ(reopened.checks({"신발", "111"}, std::string("2026-12-02 00:00:00")).size(), 1u);
}

TEST_F(HistoryStoreTest, ReadingTheSameRunAgainReplacesItsChecks) {
    HistoryStore store(file());
    ASSERT_TRUE(store.record_run("run-1", "fast", {row("신발", "111", "12", "발견", "2026-12-01 09:00:00")}));
    // The same run id a second time must replace the first recording. Adding to it would give 2
    // checks.
    ASSERT_TRUE(store.record_run("run-1", "fast", {row("신발", "111", "12", "발견", "2026-12-01 09:00:00")}));
    EXPECT_EQ(store.check_count(), 1);
}

TEST_F(HistoryStoreTest, ChangesCompareWithTheLatestCompletedCheckOfAnotherRun) {
    HistoryStore store(file());
    ASSERT_TRUE(store.record_run("run-1", "fast",
                                 {row("신발", "111", "12", "발견", "2026-12-01 09:00:00"),
                                  row("신발", "222", "-", "1~400위 내 미발견", "2026-12-01 09:00:00")}));
    // An incomplete check is no measurement: "변동" still compares with run-1.
    ASSERT_TRUE(store.record_run("run-2", "fast",
                                 {row("신발", "111", "-", "1~400위 조회 불완전", "2026-12-02 09:00:00")}));
    // The run whose changes are shown is stored before fill_changes is called, so the store has to
    // leave it out when it looks for the earlier check.
    ASSERT_TRUE(store.record_run("run-3", "fast",
                                 {row("신발", "111", "5", "발견", "2026-12-03 09:00:00"),
                                  row("신발", "222", "40", "발견", "2026-12-03 09:00:00")}));
    TableContents contents;
    TableRow climbed;
    climbed.keyword = "신발";
    climbed.mid = "111";
    climbed.rank = "5";
    climbed.tag = RowTag::Found;
    TableRow back = climbed;
    back.mid = "222";
    back.rank = "40";
    contents.rows = {climbed, back};
    // Without the run id the latest check of "111" would be the one just recorded, and rank 5
    // would be compared with itself.
    store.fill_changes(contents, "run-3");
    // Run-1 had rank 12 and run-3 has 5: 12 - 5 = 7 places up.
    EXPECT_EQ(contents.rows[0].change, "▲7");
    EXPECT_EQ(contents.rows[1].change, "신규");  // not within the range before
}

TEST_F(HistoryStoreTest, RankRecordsAreImportedOnce) {
    // The older records live in a JSON file beside the database; the store reads them through this
    // object.
    RankRecords records(dir() / "rank_records.json");
    ResultRow found{0, "신발", "111", "9", "발견", "40", "2026-11-20 10:00:00", "", "", ""};
    ResultRow missed{0, "신발", "111", "-", "1~400위 내 미발견", "400", "2026-11-21 10:00:00", "", "", ""};
    records.record_run("old-1", {found});
    records.record_run("old-2", {missed});

    {
        HistoryStore store(file());
        // Importing again reports success but adds nothing. The third import, after reopening,
        // shows that this is remembered in the file and not just in the object.
        ASSERT_TRUE(store.import_rank_records(records));
        ASSERT_TRUE(store.import_rank_records(records));
    }
    HistoryStore store(file());
    ASSERT_TRUE(store.import_rank_records(records));
    const std::vector<HistoryCheck> checks = store.checks({"신발", "111"});
    // Two records imported three times still give two checks.
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_EQ(checks[0].run_id, "old-1");
    EXPECT_EQ(checks[0].rank, 9);
    // The imported status texts are turned into outcomes in the same way as those of recorded
    // runs.
    EXPECT_EQ(checks[0].outcome, CheckOutcome::found);
    EXPECT_EQ(checks[0].checked_at, "2026-11-20 10:00:00");
    EXPECT_EQ(checks[1].outcome, CheckOutcome::not_found);
}

TEST_F(HistoryStoreTest, DamagedFileIsSetAsideAndANewOneStarted) {
    std::string garbage;
    // The text is repeated past 9000 bytes, so the file is more than a short fragment. It does not
    // begin with SQLite's header, which makes it no database.
    while (garbage.size() < 9000) {
        garbage += "this is no database, only text a crash left behind\n";
    }
    {
        std::ofstream out(file(), std::ios::binary);
        out << garbage;
    }
    // Opening does all the work: it moves the damaged file away, starts a new one and leaves a
    // notice, yet the store counts as available.
    HistoryStore store(file());
    ASSERT_TRUE(store.available()) << store.notice();
    EXPECT_NE(store.notice().find("손상되어"), std::string::npos) << store.notice();
    std::filesystem::path aside;
    // The end of the new name is not known to the test, so the file is searched for by its
    // beginning; rfind with position 0 matches only there.
    for (const std::string& name : test::folder_entries(dir())) {
        if (name.rfind("check_history.sqlite3.damaged-", 0) == 0) {
            aside = dir() / name;
        }
    }
    ASSERT_FALSE(aside.empty());
    // The old content must survive unchanged, since it is kept for someone to look at.
    EXPECT_EQ(file_bytes(aside), garbage);
    // The notice has to name the file, or the user could not tell where the old history went.
    EXPECT_NE(store.notice().find(path_to_utf8(aside.filename())), std::string::npos);
    EXPECT_TRUE(store.record_run("run-1", "fast", {row("신발", "111", "3", "발견", "2026-12-01 09:00:00")}));
}

TEST_F(HistoryStoreTest, FileOfALaterSchemaIsLeftAlone) {
    {
        // The connection is closed at the end of the block, so the store meets the later version
        // and not a lock.
        RawConnection raw(file());
        ASSERT_TRUE(raw.exec(QStringLiteral("CREATE TABLE checks (x)")));
        // user_version is a number that SQLite stores in the file for the application's use; the
        // store keeps its schema version there. 9 lies above the version this program knows.
        ASSERT_TRUE(raw.exec(QStringLiteral("PRAGMA user_version = 9")));
    }
    {
        HistoryStore store(file());
        EXPECT_FALSE(store.available());
        EXPECT_NE(store.notice().find("버전 9"), std::string::npos) << store.notice();
        // A store that is not available refuses a run by returning false.
        EXPECT_FALSE(
            store.record_run("run-1", "fast", {row("신발", "111", "3", "발견", "2026-12-01 09:00:00")}));
    }
    // Read by a connection of its own once the store is gone: the version is still 9, so the store
    // did not replace or convert the file.
    RawConnection raw(file());
    EXPECT_EQ(raw.value(QStringLiteral("PRAGMA user_version")).toInt(), 9);
}

TEST_F(HistoryStoreTest, FirstVersionFileIsMigratedKeepingItsChecks) {
    {
        RawConnection raw(file());
        ASSERT_TRUE(
            raw.exec(QStringLiteral("CREATE TABLE runs (run_id TEXT PRIMARY KEY, recorded_at TEXT NOT NULL, "
                                    "speed_profile TEXT NOT NULL, origin TEXT NOT NULL)")));
        // The first version of this table has no column for the ad slot; adding it is what the
        // migration has to do.
        ASSERT_TRUE(raw.exec(QStringLiteral(
            "CREATE TABLE checks (id INTEGER PRIMARY KEY, run_id TEXT NOT NULL, checked_at TEXT NOT NULL, "
            "keyword TEXT NOT NULL, mid TEXT NOT NULL, shop_name TEXT NOT NULL, rank INTEGER, "
            "status TEXT NOT NULL, outcome INTEGER NOT NULL, checked_items INTEGER NOT NULL, "
            "speed_profile TEXT NOT NULL, source_row INTEGER NOT NULL)")));
        ASSERT_TRUE(
            raw.exec(QStringLiteral("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)")));
        // The values follow the column order of the table above: rank 20, status 발견, outcome 1, 80
        // checked items, speed slow and source row 2.
        ASSERT_TRUE(
            raw.exec(QStringLiteral("INSERT INTO checks VALUES (1, 'run-0', '2026-10-01 08:00:00', '신발', "
                                    "'111', '', 20, '발견', 1, 80, "
                                    "'slow', 2)")));
        // The version marks the file as an old one of the store's own, so that opening it starts
        // the migration.
        ASSERT_TRUE(raw.exec(QStringLiteral("PRAGMA user_version = 1")));
    }
    HistoryStore store(file());
    ASSERT_TRUE(store.available()) << store.notice();
    // Written as a number, so a later schema version makes this test fail until the step from
    // version 1 is looked at again.
    EXPECT_EQ(store.schema_version(), 2);
    const std::vector<HistoryCheck> checks = store.checks({"신발", "111"});
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].rank, 20);
    // A check from before the migration has no ad slot and reads back with an empty one.
    EXPECT_EQ(checks[0].ad_slot, "");
    // A row with an ad slot shows that the migrated table also takes new data in the added column.
    EXPECT_TRUE(store.record_run(
        "run-1", "fast", {row("신발", "111", "3", "발견", "2026-12-01 09:00:00", "2페이지 광고 1번째")}));
}

TEST_F(HistoryStoreTest, LockedFileRefusesTheRunWithoutBlockingIt) {
    HistoryStore store(file());
    ASSERT_TRUE(store.available());
    RawConnection other(file());
    // An exclusive transaction keeps other connections from writing. The store was opened before
    // it, so the lock is met while recording and not while opening.
    ASSERT_TRUE(other.exec(QStringLiteral("BEGIN EXCLUSIVE")));
    // The refusal comes back as false with a notice; no exception reaches the caller.
    EXPECT_FALSE(store.record_run("run-1", "fast", {row("신발", "111", "3", "발견", "2026-12-01 09:00:00")}));
    EXPECT_NE(store.notice().find("남기지 못했습니다"), std::string::npos) << store.notice();
    // The lock has to go before the count below, which reads the same file.
    ASSERT_TRUE(other.exec(QStringLiteral("COMMIT")));
    // Nothing of the refused run went in half; the next run is stored whole.
    EXPECT_EQ(store.check_count(), 0);
    EXPECT_TRUE(store.record_run("run-2", "fast", {row("신발", "111", "3", "발견", "2026-12-01 09:00:00")}));
    EXPECT_EQ(store.check_count(), 1);
}

TEST_F(HistoryStoreTest, FileLockedAtOpeningIsOpenedOnceItIsFree) {
    { HistoryStore created(file()); }
    // Held by pointer so that it can be closed in the middle of the test. The store created just
    // above leaves a valid file to lock.
    auto other = std::make_unique<RawConnection>(file());
    ASSERT_TRUE(other->exec(QStringLiteral("BEGIN EXCLUSIVE")));
    // Opening meets the lock: the object exists but is not available, and its notice says so.
    HistoryStore store(file());
    EXPECT_FALSE(store.available());
    EXPECT_FALSE(store.notice().empty());
    // Trying again while the lock is held must fail in the same way and leave the store ready for
    // a further try.
    EXPECT_FALSE(store.retry_open());
    ASSERT_TRUE(other->exec(QStringLiteral("COMMIT")));
    other.reset();
    EXPECT_TRUE(store.retry_open()) << store.notice();
    // The notice belonged to the failed opening and is cleared once the file is open.
    EXPECT_TRUE(store.notice().empty());
    // A locked file is no damaged file: nothing was set aside.
    EXPECT_EQ(test::folder_entries(dir()), std::vector<std::string>{"check_history.sqlite3"});
    EXPECT_TRUE(store.record_run("run-1", "fast", {row("신발", "111", "3", "발견", "2026-12-01 09:00:00")}));
}

TEST_F(HistoryStoreTest, TextsAreStoredAsTheyAreNeverAsStatements) {
    // Put into a statement as text, this keyword would close its literal and drop the table. It
    // has to come back unchanged as plain data.
    const std::string keyword = "신발'); DROP TABLE checks; --";
    HistoryStore store(file());
    ASSERT_TRUE(store.record_run("run'1", "fast", {row(keyword, "111", "3", "발견", "2026-12-01 09:00:00")}));
    const std::vector<HistoryCheck> checks = store.checks({keyword, "111"});
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].keyword, keyword);
    EXPECT_EQ(checks[0].run_id, "run'1");
    // The table still exists and holds the one check.
    EXPECT_EQ(store.check_count(), 1);
}

// Both texts count. A row is found only with a usable rank, so "0" with 발견 is an error. Not found
// is recognised with and without the lower end of the range, and 보류 is treated as incomplete.
TEST(ClientCheckOutcome, ReadsRowsLikeTheWindow) {
    const struct {
        std::string rank;
        std::string status;
        CheckOutcome expected;
    } cases[] = {
        {"57", "발견", CheckOutcome::found},
        {"-", "1~400위 내 미발견", CheckOutcome::not_found},
        {"-", "40위 내 미발견", CheckOutcome::not_found},
        {"-", "1~400위 조회 불완전", CheckOutcome::incomplete},
        {"-", "보류", CheckOutcome::incomplete},
        {"-", "브라우저종료", CheckOutcome::error},
        {"0", "발견", CheckOutcome::error},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(check_outcome(entry.rank, entry.status), entry.expected)
            << entry.rank << " " << entry.status;
    }
}

// The export as LibreOffice reads it: converted to CSV headless, line by line.
TEST_F(HistoryStoreTest, ExportOpensInLibreOfficeWithTheSameLines) {
    // Needs the soffice program on the path; without it the test is skipped and does not fail.
    const QString office = QStandardPaths::findExecutable(QStringLiteral("soffice"));
    if (office.isEmpty()) {
        GTEST_SKIP() << "LibreOffice (soffice) is not installed";
    }
    HistoryStore store(file());
    // A MID of 13 digits could be shown rounded or in scientific form if it were written as a
    // number, so this one shows that it stays text.
    ASSERT_TRUE(store.record_run(
        "run-1", "fast",
        {row("신발", "8801234567890", "12", "발견", "2026-12-01 09:00:00", "1페이지 광고 2번째"),
         row("신발", "222", "-", "1~400위 내 미발견", "2026-12-01 09:01:00")}));
    ASSERT_TRUE(store.record_run("run-2", "slow",
                                 {row("신발", "222", "-", "1~400위 조회 불완전", "2026-12-02 09:01:00")}));
    const std::filesystem::path exported = dir() / "기록.xlsx";
    // The checks come grouped by product in the order asked for, and by time within a product; the
    // expected lines have the same order.
    export_history(exported, store.checks_of({{"신발", "8801234567890"}, {"신발", "222"}}));

    QProcess convert;
    convert.setWorkingDirectory(folder_.path());
    // The profile inside the temporary folder keeps the conversion apart from the user's own
    // settings and from a LibreOffice that is already running.
    convert.start(office,
                  {QStringLiteral("-env:UserInstallation=file://") + folder_.path() + "/lo-profile",
                   "--headless", "--convert-to", "csv:Text - txt - csv (StarCalc):44,34,76,1", "--outdir",
                   folder_.path() + "/csv", QString::fromStdString(path_to_utf8(exported))});
    // False if the program does not start or takes longer than two minutes; only after this is
    // there an exit code to check.
    ASSERT_TRUE(convert.waitForFinished(120000));
    ASSERT_EQ(convert.exitCode(), 0) << convert.readAllStandardError().toStdString();
    // The converter keeps the base name, so 기록.xlsx becomes 기록.csv in the csv folder.
    std::ifstream csv(dir() / "csv" / utf8_to_path("기록.csv"), std::ios::binary);
    ASSERT_TRUE(csv.good());
    std::vector<std::string> lines;
    for (std::string line; std::getline(csv, line);) {
        // The file is read in binary mode, so a carriage return before the line break would stay
        // in the line; it is removed before comparing.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
    }
    // LibreOffice quotes the text cells: the MID arrives as text, the rank and the count as numbers.
    const std::vector<std::string> expected = {
        R"("조회시각","몰이름","키워드","MID","순위","상태","결과구분","광고위치","속도","확인상품수","실행ID")",
        R"("2026-12-01 09:00:00","테스트몰","신발","8801234567890",12,"발견","발견","1페이지 광고 2번째","fast",80,"run-1")",
        R"("2026-12-01 09:01:00","테스트몰","신발","222",,"1~400위 내 미발견","미발견",,"fast",80,"run-1")",
        R"("2026-12-02 09:01:00","테스트몰","신발","222",,"1~400위 조회 불완전","조회 불완전",,"slow",80,"run-2")",
    };
    // Comparing the whole list also catches extra or missing rows. A check without a rank leaves
    // its cell empty, so "222" is followed by two commas and not by 0 or "-".
    EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace tallyo::client
