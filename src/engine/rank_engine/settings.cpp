/*
 * Holds the one shared settings object and the code that fills it. initialize_settings builds a
 * complete new set in a local object: defaults first, then paths, then environment values, and
 * only at the end assigns it over the shared one. That assignment also undoes an earlier speed
 * profile or run mode, so these have to be applied after it. The object has no lock of its own, so
 * changes belong before other threads read it.
 */
#include "engine/rank_engine/settings.h"

#include <QString>

#include "engine/rank_engine/text.h"
#include "platform/platform.h"

namespace tallyo::engine {
namespace {

// Splits at commas, trims each piece and drops blank ones: "a, ,b," gives "a" and "b".
std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> items;
    size_t start = 0;
    // After a trailing comma start equals the size; find and substr both accept that position, and
    // the resulting empty piece is dropped.
    while (start <= text.size()) {
        const size_t comma = text.find(',', start);
        const std::string item =
            trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (!item.empty()) {
            items.push_back(item);
        }
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    return items;
}

// Lays the environment over the defaults. A blank origin, domain list or port keeps the value
// already there, while the Chrome values and the GUI flag are assigned whether or not their
// variables are set.
void read_environment(EngineSettings& values) {
    if (const std::string origin = trim(platform::environment_variable("PELK_SEARCH_ORIGIN"));
        !origin.empty()) {
        values.SEARCH_ORIGIN = origin;
        // Origins that differ only in trailing slashes are stored alike. The empty check keeps
        // back() from being called on an empty string.
        while (!values.SEARCH_ORIGIN.empty() && values.SEARCH_ORIGIN.back() == '/') {
            values.SEARCH_ORIGIN.pop_back();
        }
    }
    if (const std::string domains = trim(platform::environment_variable("PELK_PORTAL_DOMAINS"));
        !domains.empty()) {
        values.PORTAL_DOMAINS = split_list(domains);
    }
    values.CHROME_EXECUTABLE = trim(platform::environment_variable("PELK_CHROME"));
    values.CHROME_EXTRA_ARGS.clear();
    values.CHROME_EXTRA_ARGS_ERROR.clear();
    // The variant holds the word list on success and the reason as a string on failure. On failure
    // the argument list stays empty, so no partly split arguments are kept.
    auto words = split_shell_words(platform::environment_variable("PELK_CHROME_ARGS"));
    if (auto* split = std::get_if<std::vector<std::string>>(&words)) {
        values.CHROME_EXTRA_ARGS = std::move(*split);
    } else {
        values.CHROME_EXTRA_ARGS_ERROR = std::get<std::string>(words);
    }
    if (const std::string port = trim(platform::environment_variable("PELK_DEBUG_PORT")); !port.empty()) {
        bool ok = false;
        const int value = QString::fromStdString(port).toInt(&ok);
        // Text that is not a whole number leaves ok false. That, 0 and 65536 all keep the port
        // already set.
        if (ok && value > 0 && value < 65536) {
            values.DEBUG_PORT = value;
        }
    }
    values.GUI_MODE = platform::environment_variable("RANK_GUI_MODE") == "1";
}

}  // namespace

// Goes through the text once and collects pieces into word until an unquoted blank ends it, so
// adjacent quoted and plain parts join: a"b c"d becomes the single word "ab cd". Bytes are
// compared one at a time, which suits UTF-8 because the special characters are ASCII and never
// occur inside a multi-byte character.
std::variant<std::vector<std::string>, std::string> split_shell_words(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;  // '' and "" make an empty word
    size_t index = 0;
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (index < text.size()) {
        const char c = text[index];
        if (blank(c)) {
            if (in_word) {
                words.push_back(std::move(word));
                // A moved-from string has unspecified content, so it is cleared before the next
                // word starts.
                word.clear();
                in_word = false;
            }
            ++index;
        } else if (c == '\\') {
            if (index + 1 >= text.size()) {
                return std::string("a backslash at the end");
            }
            // A backslash before a line break vanishes together with it and neither starts nor
            // ends a word, so a word can continue on the next line.
            if (text[index + 1] != '\n') {
                word += text[index + 1];
                in_word = true;
            }
            index += 2;
        } else if (c == '\'') {
            const size_t close = text.find('\'', index + 1);
            if (close == std::string_view::npos) {
                // The index counts from 0 and the message from 1; the position is in bytes.
                return "an unclosed single quote at character " + std::to_string(index + 1);
            }
            word.append(text.substr(index + 1, close - index - 1));
            in_word = true;
            index = close + 1;
        } else if (c == '"') {
            const size_t open = index;
            ++index;
            while (index < text.size() && text[index] != '"') {
                // Before other characters the backslash itself stays: \t inside double quotes
                // remains a backslash and a t. A backslash as the very last character takes the
                // else branch and ends in the unclosed quote error.
                if (text[index] == '\\' && index + 1 < text.size() &&
                    std::string_view("\"\\$`\n").find(text[index + 1]) != std::string_view::npos) {
                    if (text[index + 1] != '\n') {
                        word += text[index + 1];
                    }
                    index += 2;
                } else {
                    word += text[index++];
                }
            }
            if (index >= text.size()) {
                return "an unclosed double quote at character " + std::to_string(open + 1);
            }
            in_word = true;
            ++index;
        } else {
            word += c;
            in_word = true;
            ++index;
        }
    }
    // The last word has no blank after it to push it.
    if (in_word) {
        words.push_back(std::move(word));
    }
    return words;
}

EngineSettings& settings() {
    // Built on first use with the defaults of the struct, which hold until initialize_settings
    // runs.
    static EngineSettings instance;
    return instance;
}

std::filesystem::path user_data_dir_from_environment() {
    const std::string local_app_data = trim(platform::environment_variable("LOCALAPPDATA"));
    if (!local_app_data.empty()) {
        // Converted explicitly from UTF-8, because on Windows a path made from a narrow string is
        // read in the system code page.
        return platform::path_from_utf8(local_app_data) / "PELK_Tallyo";
    }
    return platform::home_dir() / ".pelk_tallyo";
}

void initialize_settings(const std::filesystem::path& engine_dir) {
    EngineSettings values;
    // Set before the paths below that are built from it.
    values.USER_DATA_DIR = user_data_dir_from_environment();
    values.RANK_HISTORY_FILE = values.USER_DATA_DIR / "rank_history.json";
    values.RESTRICTION_STATE_FILE = values.USER_DATA_DIR / "restriction_state.json";
    values.PROFILE_MIGRATION_NOTE_FILE = values.USER_DATA_DIR / "chrome_profile_migration_v2_11.txt";
    values.RANK_HISTORY_MIGRATION_MARKER = values.USER_DATA_DIR / "rank_history_migration.done";

    values.ENGINE_DIR = engine_dir;
    values.INPUT_FILE = engine_dir / "input.xlsx";
    values.RESULT_FILE = engine_dir / "result.xlsx";
    values.LATEST_RESULT_POINTER = engine_dir / "latest_result.txt";
    values.CHECKPOINT_FILE = engine_dir / "checkpoint.json";
    values.STOP_REQUEST_FILE = engine_dir / "stop_request.flag";
    values.DEBUG_DIR = engine_dir / "debug";
    values.PROFILE_DIR = values.USER_DATA_DIR / "chrome_profile";
    values.LEGACY_LOCAL_RANK_HISTORY_FILE = engine_dir / "rank_history.json";

    read_environment(values);
    // Assigns into the existing object, so references from settings() stay valid and see the new
    // values. If an earlier step throws, the old settings remain whole.
    settings() = std::move(values);
}

// Each branch writes the same six values, so a change of profile leaves nothing behind from the
// previous one. As an example, the wait range between rows is 0.65 to 1.05 seconds for "fast" and
// 7 to 10 for "slow".
void apply_extended_speed_profile(std::string_view profile) {
    const std::string name = QString::fromStdString(trim(std::string(profile))).toLower().toStdString();
    EngineSettings& values = settings();
    if (name == "fast") {
        values.EXTENDED_SPEED_PROFILE = "fast";
        values.EXTENDED_MIN_PAGE_SETTLE_SECONDS = 0.06;
        values.EXTENDED_SCROLL_WAIT_RANGE = {0.024, 0.044};
        values.EXTENDED_FINAL_WAIT_SECONDS = 0.036;
        values.ROW_WAIT_RANGE = {0.65, 1.05};
        values.DEEP_ROW_WAIT_RANGE = {2.2, 3.2};
    } else if (name == "slow") {
        values.EXTENDED_SPEED_PROFILE = "slow";
        values.EXTENDED_MIN_PAGE_SETTLE_SECONDS = 0.075;
        values.EXTENDED_SCROLL_WAIT_RANGE = {0.03, 0.055};
        values.EXTENDED_FINAL_WAIT_SECONDS = 0.045;
        values.ROW_WAIT_RANGE = {7.0, 10.0};
        values.DEEP_ROW_WAIT_RANGE = {18.0, 25.0};
    } else {
        values.EXTENDED_SPEED_PROFILE = "normal";
        // The settle, scroll and final waits differ from the defaults of the struct, so applying
        // "normal" does change freshly initialized settings: the settle time goes from 0.075 to
        // 0.068.
        values.EXTENDED_MIN_PAGE_SETTLE_SECONDS = 0.068;
        values.EXTENDED_SCROLL_WAIT_RANGE = {0.027, 0.05};
        values.EXTENDED_FINAL_WAIT_SECONDS = 0.04;
        values.ROW_WAIT_RANGE = {5.0, 7.0};
        values.DEEP_ROW_WAIT_RANGE = {12.0, 18.0};
    }
    values.RESTRICTION_REST_SECONDS = 120.0;
}

}  // namespace tallyo::engine
