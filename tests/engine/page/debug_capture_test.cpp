/*
 * Pins the file names of debug captures: how a keyword is reduced to safe characters, and how that
 * result, a label and a wall time are joined into one stem.
 */
#include "engine/page/debug_capture.h"

#include <gtest/gtest.h>
#include <QDateTime>

namespace tallyo::engine {
namespace {

// A run of dropped characters becomes one underscore, also at the ends: " (" and the closing ")"
// in the last case give one each.
TEST(DebugCapture, KeywordKeepsLettersDigitsHangulUnderscoreAndDash) {
    struct Case {
        const char* keyword;
        const char* expected;
    };
    const Case cases[] = {
        {"무선 마우스/블루투스", "무선_마우스_블루투스"},
        {"  &&!!  ", "_"},
        {"USB-C_케이블 2m", "USB-C_케이블_2m"},
        {"ㄱㄴ 가힣", "_가힣"},  // lone jamo are not syllables
        {"노트북 (15인치)", "노트북_15인치_"},
    };
    for (const Case& item : cases) {
        EXPECT_EQ(debug_capture_keyword(item.keyword), item.expected) << item.keyword;
    }
}

TEST(DebugCapture, StemJoinsKeywordLabelAndLocalStamp) {
    const QDateTime local(QDate(2026, 3, 4), QTime(5, 6, 7));
    // The extra 0.9 s must be cut off, not rounded up: 05:06:07.9 still gives 050607.
    const double wall = static_cast<double>(local.toMSecsSinceEpoch()) / 1000.0 + 0.9;
    EXPECT_EQ(debug_capture_stem("무선 마우스", "restricted_p1", wall),
              "무선_마우스_restricted_p1_20260304_050607");
}

}  // namespace
}  // namespace tallyo::engine
