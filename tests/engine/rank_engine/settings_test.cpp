/*
 * Checks how the engine builds its shared settings from a base folder, a speed profile name and
 * environment variables, and how it splits a line of browser arguments into words. Tests that need
 * variables set them first, call initialize_settings next and only then read settings(). The
 * environment guard puts back the variables but not the settings object, so the tests that read
 * settings() initialise it again themselves.
 */
#include <cstdlib>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "engine/rank_engine/settings.h"
#include "platform/platform.h"

namespace tallyo::engine {
namespace {

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnvironment {
  public:
    // A null `value` removes the variable for the scope, which is different from setting it to
    // empty text. Only the pointer `name` is kept, so the text must outlive the guard; the string
    // literals used here do.
    ScopedEnvironment(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            // Copied into a string, since the memory getenv points to may change once setenv or
            // unsetenv runs.
            previous_ = old;
        }
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    // A variable that did not exist before is removed again, not left behind as empty text.
    ~ScopedEnvironment() {
        if (previous_) {
            ::setenv(name_, previous_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

  private:
    const char* name_;
    std::optional<std::string> previous_;
};

TEST(SpeedProfile, NameIsTrimmedAndLowerCasedElseNormal) {
    const std::pair<const char*, const char*> cases[] = {
        {"fast", "fast"}, {" SLOW ", "slow"}, {"Normal", "normal"}, {"turbo", "normal"}, {"", "normal"},
    };
    for (const auto& [given, chosen] : cases) {
        // Starts each case from fresh settings, so "turbo" giving "normal" cannot be a leftover
        // from the case before.
        initialize_settings("/tmp");
        apply_extended_speed_profile(given);
        EXPECT_EQ(settings().EXTENDED_SPEED_PROFILE, chosen) << given;
        // The rest after a restriction is the same 120 seconds under each of the profile names
        // tried.
        EXPECT_EQ(settings().RESTRICTION_REST_SECONDS, 120.0);
    }
    initialize_settings("/tmp");
    apply_extended_speed_profile("fast");
    EXPECT_DOUBLE_EQ(settings().ROW_WAIT_RANGE.low, 0.65);
    EXPECT_DOUBLE_EQ(settings().ROW_WAIT_RANGE.high, 1.05);
    EXPECT_DOUBLE_EQ(settings().DEEP_ROW_WAIT_RANGE.high, 3.2);
    EXPECT_DOUBLE_EQ(settings().EXTENDED_MIN_PAGE_SETTLE_SECONDS, 0.06);
}

TEST(UserDataFolder, LocalAppDataWhenSetAndNotBlank) {
    {
        // Three spaces count as not set, so the folder falls back to one under the home directory.
        ScopedEnvironment local("LOCALAPPDATA", "   ");
        EXPECT_EQ(user_data_dir_from_environment(), platform::home_dir() / ".pelk_tallyo");
    }
    {
        ScopedEnvironment local("LOCALAPPDATA", "/data/local");
        EXPECT_EQ(user_data_dir_from_environment(), std::filesystem::path("/data/local") / "PELK_Tallyo");
        initialize_settings("/opt/engine");
        EXPECT_EQ(settings().RESTRICTION_STATE_FILE,
                  std::filesystem::path("/data/local/PELK_Tallyo/restriction_state.json"));
        EXPECT_EQ(settings().PROFILE_DIR, std::filesystem::path("/data/local/PELK_Tallyo/chrome_profile"));
        // The checkpoint follows the folder given to initialize_settings, while the state file and
        // browser profile follow LOCALAPPDATA.
        EXPECT_EQ(settings().CHECKPOINT_FILE, std::filesystem::path("/opt/engine/checkpoint.json"));
    }
}

TEST(EnvironmentSettings, PointTheEngineElsewhere) {
    ScopedEnvironment origin("PELK_SEARCH_ORIGIN", "http://127.0.0.1:8123/");
    ScopedEnvironment domains("PELK_PORTAL_DOMAINS", " naver.com , 127.0.0.1 ,");
    ScopedEnvironment args("PELK_CHROME_ARGS", "--headless=new \"--window-size=800,600\"");
    ScopedEnvironment port("PELK_DEBUG_PORT", "9333");
    ScopedEnvironment gui("RANK_GUI_MODE", "1");
    initialize_settings("/tmp");
    // The slash at the end of the origin is dropped.
    EXPECT_EQ(settings().SEARCH_ORIGIN, "http://127.0.0.1:8123");
    // Pieces are cut at commas and trimmed, and the empty piece after the last comma is left out.
    EXPECT_EQ(settings().PORTAL_DOMAINS, (std::vector<std::string>{"naver.com", "127.0.0.1"}));
    // The quotes keep "800,600" in one word and are themselves removed.
    EXPECT_EQ(settings().CHROME_EXTRA_ARGS,
              (std::vector<std::string>{"--headless=new", "--window-size=800,600"}));
    EXPECT_EQ(settings().DEBUG_PORT, 9333);
    EXPECT_TRUE(settings().GUI_MODE);
}

// PELK_CHROME_ARGS is split as a POSIX shell splits words: one argument per word, quotes group.
TEST(ShellWords, SplitAsAShellSplitsThem) {
    using Words = std::vector<std::string>;
    const std::pair<const char*, Words> cases[] = {
        {"", {}},
        {"  \t ", {}},
        {"--headless=new  --disable-gpu", {"--headless=new", "--disable-gpu"}},
        {"--headless=new '--user-agent=Tallyo Test UA'", {"--headless=new", "--user-agent=Tallyo Test UA"}},
        {"--user-agent='Tallyo Test UA'", {"--user-agent=Tallyo Test UA"}},
        {"\"--lang=ko KR\" x", {"--lang=ko KR", "x"}},
        {"'it''s' \"a \\\"b\\\" \\$c \\d\"", {"its", "a \"b\" $c \\d"}},  // \d stays inside "…"
        {"a\\ b c\\'d", {"a b", "c'd"}},
        {"'' \"\"", {"", ""}},
        {"'a \"b\" \\c'", {"a \"b\" \\c"}},
        {"a\\\nb", {"ab"}},  // a backslash before a line break joins the lines
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        const auto split = split_shell_words(text);
        // The message is evaluated only when the check fails, and then the variant holds the
        // reason, so std::get<std::string> does not throw.
        ASSERT_TRUE(std::holds_alternative<Words>(split)) << std::get<std::string>(split);
        EXPECT_EQ(std::get<Words>(split), expected);
    }
    // Positions count from 1: "--user-agent=" is 13 characters long, so the quote after it is
    // character 14.
    const std::pair<const char*, const char*> refused[] = {
        {"--user-agent='Tallyo", "an unclosed single quote at character 14"},
        {"\"--lang=ko", "an unclosed double quote at character 1"},
        {"--flag\\", "a backslash at the end"},
    };
    for (const auto& [text, reason] : refused) {
        SCOPED_TRACE(text);
        const auto split = split_shell_words(text);
        ASSERT_TRUE(std::holds_alternative<std::string>(split));
        EXPECT_EQ(std::get<std::string>(split), reason);
    }
}

TEST(EnvironmentSettings, ChromeArgumentsThatCannotBeSplitAreKeptAsTheReason) {
    {
        ScopedEnvironment args("PELK_CHROME_ARGS", "--headless=new '--user-agent=Tallyo Test UA'");
        initialize_settings("/tmp");
        EXPECT_EQ(settings().CHROME_EXTRA_ARGS,
                  (std::vector<std::string>{"--headless=new", "--user-agent=Tallyo Test UA"}));
        EXPECT_TRUE(settings().CHROME_EXTRA_ARGS_ERROR.empty());
    }
    {
        ScopedEnvironment args("PELK_CHROME_ARGS", "--headless=new '--user-agent=Tallyo");
        initialize_settings("/tmp");
        // One bad quote empties the whole list: "--headless=new" is not kept although it was
        // complete before the quote at character 16.
        EXPECT_TRUE(settings().CHROME_EXTRA_ARGS.empty());
        EXPECT_EQ(settings().CHROME_EXTRA_ARGS_ERROR, "an unclosed single quote at character 16");
    }
}

}  // namespace
}  // namespace tallyo::engine
