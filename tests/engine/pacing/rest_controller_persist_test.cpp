// The restriction state file across runs: what a run started some time after a restriction or a
// 418 restores, what it forgets and deletes, and the file's exact shape.
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/pacing/rest_controller.h"
#include "pacing_test_support.h"
#include "support/coro_test.h"

namespace tallyo::engine {
namespace {

using test::PacingFixture;

// Opened in binary so the bytes come back as they lie on disk, which the check of the exact file
// start relies on. A file that can't be opened gives an empty string, not an error.
std::string read_text(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Replaces whatever the file held. The stream closes as the function returns, so the text is on
// disk before a controller calls begin(); a failed write is not reported here.
void write_text(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary);
    file << text;
}

// One earlier run, the time that passes after it, and what the next run must make of the file. The
// API guard flag also decides the expected page API limit: 8 with the guard, 10 without.
struct RestartCase {
    const char* name;
    std::function<void(PreventiveRestController&)> previous_run;
    // Added to the fake clock between the two controllers. The earlier run itself takes no time,
    // so this is exactly the age of its last restriction.
    double seconds_later;
    PacingMode expected_mode;
    int expected_document_limit;
    // Rest the new run still owes at its start. At an age of 30 s a general restriction leaves 90
    // s; at 180 s nothing is left, and a 418 asks for none even after 60 s.
    double expected_startup_wait;
    bool expected_api_guard;
    // What is left of the 120 s cool-down that a 418 starts: 60 s after one minute, 0 after five.
    double expected_cooldown;
    int expected_streak;
    const char* expected_note;
    // False where begin() must delete the file, which the table expects once neither the guarded
    // mode nor the API guard applies any more.
    bool file_kept;
};

// The ages lie on both sides of two separate limits. The guarded mode still holds at 300 s and is
// gone at 660 s, while the API guard still holds at 720 s and is gone at 960 s. So a 418 that is
// 12 minutes old gives safe mode and a document limit of 10, yet keeps the page API limit at 8 and
// the file on disk.
TEST(RestControllerPersistence, NextRunRestoresRecentTroubleAndForgetsOldTrouble) {
    const auto general = [](PreventiveRestController& controller) { controller.after_general_restriction(); };
    // Two without a success between them give a streak of 2, which must survive the restart as 2
    // and not fall back to 1.
    const auto twice_general = [](PreventiveRestController& controller) {
        controller.after_general_restriction();
        controller.after_general_restriction();
    };
    // A 418 is counted apart from general restrictions, so the streak expected after it is 0.
    const auto api_418 = [](PreventiveRestController& controller) { controller.after_api_418(); };
    const std::vector<RestartCase> cases = {
        {"general restriction 30 s ago", general, 30, PacingMode::guarded, 8, 90.0, false, 0.0, 1,
         "최근 제한 0.5분 전 → 동적 대기열 / 제한후초기 검색document 8회(정상완료 0/5건, 5분까지 4.5분) "
         "(버전 공용 restriction_state.json)",
         true},
        {"two general restrictions 3 min ago", twice_general, 180, PacingMode::guarded, 8, 0.0, false, 0.0, 2,
         "최근 제한 3.0분 전 → 동적 대기열 / 제한후초기 검색document 8회(정상완료 0/5건, 5분까지 2.0분) "
         "(버전 공용 restriction_state.json)",
         true},
        {"general restriction 11 min ago", general, 660, PacingMode::safe, 10, 0.0, false, 0.0, 0, "", false},
        {"418 60 s ago", api_418, 60, PacingMode::guarded, 8, 0.0, true, 60.0, 0,
         "최근 제한 1.0분 전 → 동적 대기열 / 제한후초기 검색document 8회(정상완료 0/5건, 5분까지 4.0분) / "
         "API 418 1.0분 전 → 페이지 API 냉각 60초 남음 / 얕은 1~80위 검색 가능 (버전 공용 "
         "restriction_state.json)",
         true},
        {"418 5 min ago", api_418, 300, PacingMode::guarded, 8, 0.0, true, 0.0, 0,
         "최근 제한 5.0분 전 → 동적 대기열 / 제한후초기 검색document 8회(정상완료 0/5건, 5분까지 0.0분) / "
         "API 418 5.0분 전 → 페이지 API 냉각 0초 남음 / 얕은 1~80위 검색 가능 (버전 공용 "
         "restriction_state.json)",
         true},
        {"418 12 min ago: API guard only", api_418, 720, PacingMode::safe, 10, 0.0, true, 0.0, 0,
         "API 418 12.0분 전 → 페이지 API 냉각 0초 남음 / 얕은 1~80위 검색 가능 (버전 공용 "
         "restriction_state.json)",
         true},
        {"418 16 min ago", api_418, 960, PacingMode::safe, 10, 0.0, false, 0.0, 0, "", false},
    };
    for (const RestartCase& entry : cases) {
        SCOPED_TRACE(entry.name);
        // A new fixture for each row, so no clock time, traffic or state file leaks from one case
        // into the next.
        PacingFixture fixture;
        {
            // Lives in its own scope, so the first controller is gone before the next one is
            // built. No traffic is recorded in the shared meter, which leaves the file as the
            // carrier of the restored state.
            PreventiveRestController previous(&fixture.meter, fixture.state_file());
            previous.begin();
            entry.previous_run(previous);
        }
        // Without this check a controller that never saved would pass the rows that expect no file
        // at the end.
        ASSERT_TRUE(std::filesystem::exists(fixture.state_file()));
        fixture.clock.advance(entry.seconds_later);

        PreventiveRestController controller(&fixture.meter, fixture.state_file());
        // begin() reads the file, so it has to come before every check below. It returns the note
        // and also keeps it in the state; both must agree, and both are empty when nothing was
        // restored.
        const std::string note = controller.begin();
        EXPECT_EQ(note, entry.expected_note);
        EXPECT_EQ(controller.state().startup_note, entry.expected_note);
        EXPECT_EQ(controller.state().mode, entry.expected_mode);
        EXPECT_EQ(controller.document_limit(), entry.expected_document_limit);
        EXPECT_NEAR(controller.state().startup_wait_seconds, entry.expected_startup_wait, 1e-6);
        EXPECT_EQ(controller.api_guard_active(), entry.expected_api_guard);
        EXPECT_EQ(controller.page_api_limit(), entry.expected_api_guard ? 8 : 10);
        EXPECT_NEAR(controller.api_cooldown_remaining(), entry.expected_cooldown, 1e-6);
        EXPECT_EQ(controller.state().general_restriction_streak, entry.expected_streak);
        // Checked after begin(), since the deletion of an outdated file is part of starting up.
        EXPECT_EQ(std::filesystem::exists(fixture.state_file()), entry.file_kept);
    }
}

// Relaxing needs both five finished rows and 300 s since the restriction. The first run gets there
// and announces it; the second must find the relaxed state in the file, use the limit of 10 from
// its start and stay silent on its next row.
TEST(RestControllerPersistence, RelaxedStateIsRestoredWithoutAnnouncingItAgain) {
    PacingFixture fixture;
    {
        PreventiveRestController previous(&fixture.meter, fixture.state_file());
        previous.begin();
        previous.after_general_restriction();
        fixture.clock.advance(200);
        // Four rows at 200 s fail both conditions, so each call returns no line, but all four
        // still count towards the five.
        for (int row = 0; row < 4; ++row) {
            EXPECT_FALSE(previous.note_successful_row().has_value());
        }
        // Brings the age to exactly 200 + 100 = 300 s, which must already be enough: the limit is
        // inclusive.
        fixture.clock.advance(100);
        // The fifth row meets the second condition, so this call is the one that returns the
        // announcement.
        const std::optional<std::string> line = previous.note_successful_row();
        ASSERT_TRUE(line.has_value());
        EXPECT_EQ(
            *line,
            "[document가드완화] 제한 후 정상 완료 5건 + 5.0분 경과 → 최근 1분 검색document 한도 8→10회");
        // This sixth row is silent but still counted and saved, which is why the next run starts
        // with 6 and not 5.
        EXPECT_FALSE(previous.note_successful_row().has_value());  // announced once
    }
    // The restriction is now 360 s old, which the stage text below shows as 6.0 minutes.
    fixture.clock.advance(60);
    PreventiveRestController controller(&fixture.meter, fixture.state_file());
    controller.begin();
    EXPECT_EQ(controller.state().guarded_success_rows, 6);
    EXPECT_TRUE(controller.relaxed());
    EXPECT_EQ(controller.document_limit(), 10);
    // This check also counts a row, the seventh, so the stage text after it reads 7. Moving it
    // would change that expectation.
    EXPECT_FALSE(controller.note_successful_row().has_value());
    EXPECT_EQ(controller.document_guard_stage(), "제한후완화 검색document 10회(정상완료 7건, 6.0분)");
}

// Pins what a reader of the file can depend on: key order, number types, indentation and the time
// format. The file is read while the controller is still alive, so the restriction calls
// themselves must have written it.
TEST(RestControllerPersistence, StateFileKeepsItsKeyOrderAndFormat) {
    PacingFixture fixture;
    PreventiveRestController controller(&fixture.meter, fixture.state_file());
    controller.begin();
    controller.after_general_restriction();
    // The gap keeps the two events apart: the general epoch must stay 10 s behind while the epoch
    // of the last restriction of either kind moves on to the 418.
    fixture.clock.advance(10);
    controller.after_api_418();

    const std::string text = read_text(fixture.state_file());
    // The ordered variant keeps the keys as they stand in the file. Plain nlohmann::json sorts
    // them by name, and the order check would then prove nothing.
    const nlohmann::ordered_json saved = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (const auto& item : saved.items()) {
        keys.push_back(item.key());
    }
    const std::vector<std::string> expected_keys = {"last_restriction_epoch",
                                                    "last_general_restriction_epoch",
                                                    "last_api_418_epoch",
                                                    "api_cooldown_until_epoch",
                                                    "restrictions",
                                                    "general_restrictions",
                                                    "api_418_restrictions",
                                                    "successful_rows",
                                                    "general_restriction_streak",
                                                    "recent_search_document_epochs",
                                                    "recent_search_api_epochs",
                                                    "controller",
                                                    "saved_at"};
    EXPECT_EQ(keys, expected_keys);
    // The clock has not moved since the 418, so this is that event's own time.
    const double wall = fixture.clock.wall_time();
    EXPECT_DOUBLE_EQ(saved["last_restriction_epoch"].get<double>(), wall);
    EXPECT_DOUBLE_EQ(saved["last_general_restriction_epoch"].get<double>(), wall - 10);
    EXPECT_DOUBLE_EQ(saved["last_api_418_epoch"].get<double>(), wall);
    // The cool-down is stored as its end, not as a length: the time of the 418 plus 120 s.
    EXPECT_DOUBLE_EQ(saved["api_cooldown_until_epoch"].get<double>(), wall + 120);
    // The total takes in both kinds, 1 general + 1 API 418 = 2, while the two counters below stay
    // separate.
    EXPECT_EQ(saved["restrictions"], 2);
    EXPECT_EQ(saved["general_restrictions"], 1);
    EXPECT_EQ(saved["api_418_restrictions"], 1);
    // The general restriction had raised the streak to 1; the 418 after it sets it back to 0.
    EXPECT_EQ(saved["general_restriction_streak"], 0);
    // Types are checked on their own because get<double>() and the comparisons above also accept
    // an integer for a float and the reverse.
    EXPECT_TRUE(saved["restrictions"].is_number_integer());
    EXPECT_TRUE(saved["last_restriction_epoch"].is_number_float());
    EXPECT_EQ(saved["controller"], "v2.25_stable_recovery_merge");
    // regex_match needs the whole string to fit, so extra text such as a zone suffix or fractions
    // of a second would fail.
    EXPECT_TRUE(std::regex_match(saved["saved_at"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")));
    // rfind with position 0 can match only at the start, so this is a prefix test. It fixes the
    // line break after the brace and the indent of two spaces; the parsed values cannot show
    // either.
    EXPECT_EQ(text.rfind("{\n  \"last_restriction_epoch\": ", 0), 0u) << text;
    // Nothing but the target is left in the folder.
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(fixture.folder.path().toStdString())) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 1);
}

// With no restriction recorded and no search document sent, neither a cool-down started directly
// nor a finished row creates the file. The cool-down does run, but in memory alone, so a later run
// would not learn of it from the file.
TEST(RestControllerPersistence, SafeModeWritesNothing) {
    PacingFixture fixture;
    PreventiveRestController controller(&fixture.meter, fixture.state_file());
    controller.begin();
    controller.start_api_cooldown(30.0);
    controller.note_successful_row();
    EXPECT_FALSE(std::filesystem::exists(fixture.state_file()));
    EXPECT_TRUE(controller.api_cooldown_active());
}

// File content written by hand and what begin() must make of it: the mode, the two counts after
// repair, and whether the file stays.
struct StoredFileCase {
    const char* name;
    std::string content;  // "{now}" stands for the wall-clock time less 30 s
    PacingMode expected_mode;
    // Not always the stored number: next to a recent restriction epoch, a count of 0 or one that
    // is text becomes 1, since at least one restriction must have happened.
    int expected_restrictions;
    int expected_successes;
    bool file_kept;
};

// Bad content must never stop a run from starting. A wrong count is repaired and the valid epoch
// beside it still gives guarded mode; content that cannot be read as a state gives safe mode and
// zero counts. Those unreadable files stay on disk, whereas the well-formed file with a future
// epoch is deleted.
TEST(RestControllerPersistence, ReadsHandWrittenAndDamagedFilesSafely) {
    const std::vector<StoredFileCase> cases = {
        {"restrictions 0 restores 1", R"({"last_restriction_epoch": {now}, "restrictions": 0})",
         PacingMode::guarded, 1, 0, true},
        {"non-numeric values take defaults",
         R"({"last_restriction_epoch": {now}, "restrictions": "3", "successful_rows": null})",
         PacingMode::guarded, 1, 0, true},
        {"negative counts are raised to 0",
         R"({"last_restriction_epoch": {now}, "restrictions": 4, "successful_rows": -2})",
         PacingMode::guarded, 4, 0, true},
        {"an epoch that is text is no event", R"({"last_restriction_epoch": "{now}"})", PacingMode::safe, 0,
         0, true},
        {"damaged file reads as empty", R"({"last_restriction_epoch": )", PacingMode::safe, 0, 0, true},
        {"a list is not a state", R"([1, 2, 3])", PacingMode::safe, 0, 0, true},
        {"a future time is not recent", R"({"last_restriction_epoch": 9999999999.0})", PacingMode::safe, 0, 0,
         false},
    };
    for (const StoredFileCase& entry : cases) {
        SCOPED_TRACE(entry.name);
        PacingFixture fixture;
        std::string content = entry.content;
        // Looks for the first marker only, which is enough because no row has two. In the row
        // where the marker stands in quotes the result is digits inside a JSON string, so it stays
        // text and is no event.
        const size_t marker = content.find("{now}");
        if (marker != std::string::npos) {
            content.replace(marker, 5, std::to_string(fixture.clock.wall_time() - 30.0));
        }
        // Must happen before begin(), which is where the controller reads the file.
        write_text(fixture.state_file(), content);
        PreventiveRestController controller(&fixture.meter, fixture.state_file());
        controller.begin();
        EXPECT_EQ(controller.state().mode, entry.expected_mode);
        EXPECT_EQ(controller.state().restrictions, entry.expected_restrictions);
        EXPECT_EQ(controller.state().guarded_success_rows, entry.expected_successes);
        EXPECT_EQ(std::filesystem::exists(fixture.state_file()), entry.file_kept);
    }
}

// Walks one controller through the stages and compares the texts at each. The clock steps are
// chosen so that minutes, rows and cool-down all show values that can be told apart.
TEST(RestControllerPersistence, StatusTextsFollowTheStage) {
    PacingFixture fixture;
    PreventiveRestController controller(&fixture.meter, fixture.state_file());
    controller.begin();
    EXPECT_EQ(controller.document_guard_stage(), "기본 검색document 10회");
    EXPECT_EQ(controller.guarded_status(), "기본 검색document10 / API기본 / 일반연속 0회");
    controller.after_general_restriction();
    controller.after_general_restriction();
    fixture.clock.advance(90);
    // Does two things the texts show: it raises the row count to 1 of 5, and it ends the streak of
    // 2, hence the streak of 0. At 90 s the age is 1.5 minutes, with 3.5 to go.
    controller.note_successful_row();
    EXPECT_EQ(controller.document_guard_stage(),
              "제한후초기 검색document 8회(정상완료 1/5건, 5분까지 3.5분)");
    EXPECT_EQ(controller.guarded_status(),
              "제한후초기 검색document8, 정상완료 1/5건, 경과 1.5/5.0분 / API기본 / 일반연속 0회");
    // A new restriction throws away the counted row and starts the five minutes again. The 418
    // comes second on purpose for the text: it clears the streak this call has just set to 1.
    controller.after_general_restriction();
    controller.after_api_418();
    // Half a minute of the new five has passed, and 120 - 30 = 90 s of cool-down are left.
    fixture.clock.advance(30);
    EXPECT_EQ(controller.guarded_status(),
              "제한후초기 검색document8, 정상완료 0/5건, 경과 0.5/5.0분 / API418회복 1분8, 냉각 90초 / "
              "일반연속 0회");
    EXPECT_FALSE(controller.stable_for_targeted_120_probe());
    // The age is now 330 s, or 5.5 minutes: the five minutes and the cool-down are over, but the
    // API guard is not, so its part stays in the text with 0 s left.
    fixture.clock.advance(300);
    for (int row = 0; row < 5; ++row) {
        controller.note_successful_row();
    }
    // True with the document limit relaxed, even though the API guard is still on.
    EXPECT_TRUE(controller.stable_for_targeted_120_probe());
    EXPECT_EQ(controller.guarded_status(),
              "제한후완화 검색document10, 정상완료 5건, 5.5분 / API418회복 1분8, 냉각 0초 / 일반연속 0회");
}

// The streak counts general restrictions since the last success and is what
// after_general_restriction() returns. The total in the state is never reset by a success, so it
// reaches 3 while the streak is back at 1.
TEST(RestControllerPersistence, GeneralRestrictionStreakCountsUntilASuccess) {
    PacingFixture fixture;
    PreventiveRestController controller(&fixture.meter, fixture.state_file());
    controller.begin();
    EXPECT_EQ(controller.after_general_restriction(), 1);
    EXPECT_EQ(controller.after_general_restriction(), 2);
    // Unlike note_successful_row(), this ends the streak without bringing the relaxed limit any
    // nearer.
    controller.note_successful_operation();
    EXPECT_EQ(controller.state().general_restriction_streak, 0);
    EXPECT_EQ(controller.state().guarded_success_rows, 0);  // not counted for relaxation
    EXPECT_EQ(controller.after_general_restriction(), 1);
    EXPECT_EQ(controller.state().restrictions, 3);
    controller.note_restriction_wait(120.0);
    // A negative wait must add nothing; the total stays at 120 and does not drop to 115.
    controller.note_restriction_wait(-5.0);
    EXPECT_DOUBLE_EQ(controller.state().restriction_wait_total, 120.0);
    // The result tells whether the mode changed, so setting the same value again gives false.
    EXPECT_TRUE(controller.set_deep_only_mode(true));
    EXPECT_FALSE(controller.set_deep_only_mode(true));
}

}  // namespace
}  // namespace tallyo::engine

namespace tallyo::engine {
namespace {

// State lost on disk must not cost the run its protection: both calls return normally and the
// counts in memory still reach 2.
TEST(RestControllerPersistence, AFailedWriteNeverFailsTheRun) {
    test::PacingFixture fixture;
    const std::string blocker = fixture.folder.filePath("blocker").toStdString();
    // A regular file now holds the name that the state path uses as a folder, so nothing can be
    // created below it. This fails on each platform without changing any permissions.
    std::ofstream(blocker) << "a file where the folder should be";
    PreventiveRestController controller(&fixture.meter, blocker + "/restriction_state.json");
    controller.begin();
    EXPECT_NO_THROW(controller.after_general_restriction());
    EXPECT_NO_THROW(controller.after_api_418());
    EXPECT_EQ(controller.state().restrictions, 2);
}

}  // namespace
}  // namespace tallyo::engine

namespace tallyo::engine {
namespace {

// Runs the wait to its end and hands back the seconds it reports. The start value of -1 is no
// possible wait, so a coroutine that never finished would show up in the checks.
double document_wait(PreventiveRestController& controller) {
    double waited = -1.0;
    test::run_coro([&]() -> QCoro::Task<> {
        waited = co_await controller.wait_for_document_slot("키워드 1페이지 document");
    });
    return waited;
}

// A worker stopped (or killed) right after ten documents and started again at once: the new one
// waits for its slot as the old one would have, because each stamp was kept as it was made.
TEST(RestControllerPersistence, ANewWorkerHonoursTheDocumentsOfTheOneBefore) {
    test::PacingFixture first;
    {
        PreventiveRestController controller(&first.meter, first.state_file());
        controller.begin();
        for (int serial = 0; serial < 10; ++serial) {
            first.search_document(serial, 1.0);  // 0 s .. 9 s; the clock stands at 10 s
        }
        // No restriction: the file is written for the stamps alone.
        const nlohmann::json saved = nlohmann::json::parse(read_text(first.state_file()));
        // Fatal on a wrong size, because the next line indexes a const JSON array, where a missing
        // element is undefined behaviour.
        ASSERT_EQ(saved["recent_search_document_epochs"].size(), 10u);
        // Stamps are stored oldest first: the first document was made at 0 s and the clock stands
        // at 10 s.
        EXPECT_DOUBLE_EQ(saved["recent_search_document_epochs"][0].get<double>(),
                         first.clock.wall_time() - 10.0);
        // Zero is how the file says that there was no such event.
        EXPECT_DOUBLE_EQ(saved["last_restriction_epoch"].get<double>(), 0.0);
    }
    // The next worker: another process, another meter, the same file two seconds later.
    test::PacingFixture second;
    second.clock.advance(12.0);  // both clocks start alike: 2 s after the first worker's last moment
    // The copy has to be in place before begin(). The second meter has seen no traffic of its own,
    // so the ten documents counted below can come only from this file.
    std::filesystem::copy_file(first.state_file(), second.state_file());
    PreventiveRestController controller(&second.meter, second.state_file());
    controller.begin();
    // Safe mode means a limit of 10, so the ten restored documents fill the window exactly and the
    // next one has to wait.
    EXPECT_EQ(controller.state().mode, PacingMode::safe);
    EXPECT_EQ(second.meter.count_in_window("search_document", 60.0), 10);
    // The oldest was sent 12 s ago: 48 s more, plus the boundary jitter.
    const double waited = document_wait(controller);
    // A range and not a fixed value, as the jitter is drawn within its limits; 60 - 12 = 48 s is
    // the part that is certain.
    EXPECT_GE(waited, 48.0 + PreventiveRestController::BOUNDARY_JITTER_RANGE.low);
    EXPECT_LE(waited, 48.0 + PreventiveRestController::BOUNDARY_JITTER_RANGE.high + 0.3);
}

// Each stamp is judged by itself, so one bad entry does not cost the good ones beside it. Of the
// five document stamps, 61 s ago is outside the window, the far future one is impossible and the
// text is no number; two remain. Of the three API stamps only the one 5 s ago remains.
TEST(RestControllerPersistence, OldOrHostileStampsAreNotRestored) {
    test::PacingFixture fixture;
    const double now = fixture.clock.wall_time();
    // nlohmann::json turns a list of pairs that begin with a string into an object, and the inner
    // lists of values into arrays.
    nlohmann::json file = {
        {"recent_search_document_epochs", {now - 61.0, now - 30.0, now + 1.0, now + 9.9e9, "x"}},
        {"recent_search_api_epochs", {now - 5.0, -1.0, 1e308}}};
    write_text(fixture.state_file(), file.dump());
    PreventiveRestController controller(&fixture.meter, fixture.state_file());
    controller.begin();
    // 30 s ago, and 1 s ahead (a clock set back a little) counted as now; the rest dropped.
    EXPECT_EQ(fixture.meter.count_in_window("search_document", 60.0), 2);
    EXPECT_EQ(fixture.meter.count_in_window("search_api", 60.0), 1);
}

// A stored cool-down end far in the future (a damaged or hostile file) never blocks page clicks
// for longer than one cool-down.
TEST(RestControllerPersistence, AStoredCooldownIsNeverLongerThanOne) {
    test::PacingFixture fixture;
    const double now = fixture.clock.wall_time();
    // Both epochs are 10 s old, as a recent 418 would leave them, so the event itself is accepted
    // and the end of the cool-down is the one value out of range.
    write_text(fixture.state_file(), nlohmann::json({{"last_restriction_epoch", now - 10.0},
                                                     {"last_api_418_epoch", now - 10.0},
                                                     {"api_cooldown_until_epoch", 1e300}})
                                         .dump());
    PreventiveRestController controller(&fixture.meter, fixture.state_file());
    controller.begin();
    EXPECT_TRUE(controller.api_cooldown_active());
    // An upper bound only: it holds whether the end is cut to one cool-down from now or to one
    // from the stored 418.
    EXPECT_LE(controller.api_cooldown_remaining(), settings().API_418_COOLDOWN_SECONDS);
}

}  // namespace
}  // namespace tallyo::engine
