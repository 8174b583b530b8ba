// Which release is newer, and what the window does with an offered release.
#include <gtest/gtest.h>

#include "update/update_manager.h"

namespace tallyo::update {
namespace {

// Anything that is not a digit only separates numbers, so "2024-12-rc3" gives 2024, 12 and 3. The
// key is never empty: a text without digits counts as the single number 0. Leading zeros carry no
// weight, and a run too long for 64 bits is held at UINT64_MAX instead of wrapping round to a
// small number.
TEST(VersionKey, ReadsEveryRunOfDigits) {
    struct Case {
        const char* text;
        std::vector<std::uint64_t> key;
    };
    const Case cases[] = {
        {"1.0.2", {1, 0, 2}},
        {"v2", {2}},
        {"", {0}},
        {"beta", {0}},
        {"2024-12-rc3", {2024, 12, 3}},
        {"1.10", {1, 10}},
        {"007", {7}},
        // Too many digits for any integer still compares above every shorter number.
        {"99999999999999999999999.1", {UINT64_MAX, 1}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(version_key(c.text), c.key) << c.text;
    }
}

// The shorter key is filled with zeros before the numbers are compared from the left: "v2" against
// "1.9.9" is 2,0,0 against 1,9,9, so the first number decides. Equal keys are not newer, which is
// why "release" (key 0) does not beat "0".
TEST(IsNewer, ComparesPaddedKeys) {
    struct Case {
        const char* candidate;
        const char* current;
        bool newer;
    };
    const Case cases[] = {
        {"1.0.10", "1.0.9", true},                            // numbers, not texts
        {"1.0.9", "1.0.10", false}, {"1.0", "1.0.0", false},  // padding makes them equal
        {"1.0.0", "1.0", false},    {"1.0.0.1", "1.0", true}, {"v2", "1.9.9", true},
        {"1.0.2", "1.0.2", false},  {"", "1.0.2", false},     {"1.0.3", "", true},
        {"release", "0", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_newer(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
    }
}

// The version check comes first: a mandatory release that is not newer is still ignored and leaves
// the buttons enabled. For a newer one, a normal build disables the buttons whether or not the
// release is mandatory, while a development build disables them only when it is.
TEST(PlanUpdate, FollowsBuildKindAndMandatoryFlag) {
    struct Case {
        const char* name;
        nlohmann::json release;
        bool development_build;
        UpdateAction action;
        bool disable_start_buttons;
    };
    // The nullptr in the first row becomes a JSON null, which plan_update must accept as no
    // release at all.
    const Case cases[] = {
        {"no record", nullptr, false, UpdateAction::ignore, false},
        {"not newer", {{"version", "1.0.2"}}, false, UpdateAction::ignore, false},
        {"older", {{"version", "1.0.1"}, {"mandatory", true}}, false, UpdateAction::ignore, false},
        {"empty version counts as 0",
         {{"version", ""}, {"mandatory", true}},
         false,
         UpdateAction::ignore,
         false},
        {"newer, asks", {{"version", "1.0.3"}}, false, UpdateAction::ask_user, true},
        {"mandatory, no question",
         {{"version", "1.1"}, {"mandatory", true}},
         false,
         UpdateAction::install_now,
         true},
        {"development build only tells",
         {{"version", "1.0.3"}},
         true,
         UpdateAction::development_notice,
         false},
        {"development build, mandatory",
         {{"version", "1.0.3"}, {"mandatory", true}},
         true,
         UpdateAction::development_notice,
         true},
    };
    for (const Case& c : cases) {
        // The installed version is 1.0.2 in every row, so "1.1" wins at its second number, 1
        // against 0.
        const UpdatePlan plan = plan_update(c.release, "1.0.2", c.development_build);
        EXPECT_EQ(plan.action, c.action) << c.name;
        EXPECT_EQ(plan.disable_start_buttons, c.disable_start_buttons) << c.name;
    }
}

// The same release is planned twice and only the build kind differs. The notice carries its
// wording in message_text, whereas the question uses the dialog fields and keeps status_text and
// message_text for the download that follows. The texts are compared exactly, including the line
// break and the particle attached to the version.
TEST(PlanUpdate, WordsTheNoticeAndTheQuestion) {
    const UpdatePlan notice = plan_update({{"version", "1.0.3"}}, "1.0.2", true);
    EXPECT_EQ(notice.status_text, "업데이트 준비");
    EXPECT_EQ(notice.message_text,
              "새 판매용 버전 1.0.3이 등록되었습니다. 개발 실행에서는 자동 교체하지 않습니다.");

    const UpdatePlan question = plan_update({{"version", "1.0.3"}}, "1.0.2", false);
    EXPECT_EQ(question.dialog_title, "프로그램 업데이트");
    EXPECT_EQ(question.dialog_text, "새 버전 1.0.3을 설치합니다.\n프로그램이 자동으로 다시 실행됩니다.");
    EXPECT_EQ(question.status_text, "업데이트 중");
    EXPECT_EQ(question.message_text, "새 버전을 내려받고 있습니다.");
}

}  // namespace
}  // namespace tallyo::update
