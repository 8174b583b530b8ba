/*
 * Parses JSON text strictly first and, only when that fails, rewrites unpaired surrogate escapes
 * and parses again. A separate scanner digs a message's id out of text without parsing it. Both
 * scanners walk the raw characters and step over a backslash together with the character after it,
 * so an escaped quote or backslash is not misread.
 */
#include "cdp/json_text.h"

#include <charconv>

namespace tallyo::cdp::detail {
namespace {

int hex_digit(char character) {
    if (character >= '0' && character <= '9') {
        return character - '0';
    }
    if (character >= 'a' && character <= 'f') {
        return character - 'a' + 10;
    }
    if (character >= 'A' && character <= 'F') {
        return character - 'A' + 10;
    }
    return -1;
}

// The code unit of a "\uXXXX" escape starting at `at` (the backslash), or -1.
int escaped_unit(std::string_view text, std::size_t at) {
    // The length test comes first so that no later index leaves the text; `at` may equal the size
    // when the caller looks past a final escape.
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') {
        return -1;
    }
    int unit = 0;
    for (std::size_t index = at + 2; index < at + 6; ++index) {
        const int digit = hex_digit(text[index]);
        if (digit < 0) {
            return -1;
        }
        // For "d83d" the value grows 13, 216, 3459, 55357, which is 0xD83D.
        unit = unit * 16 + digit;
    }
    return unit;
}

// The -1 of escaped_unit falls in neither range, so callers may pass it on unchecked.
bool is_high(int unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low(int unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

std::string replace_lone_surrogates(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    std::size_t index = 0;
    while (index < text.size()) {
        const char character = text[index];
        // A backslash that ends the text has no second character and is copied alone.
        if (character != '\\' || index + 1 >= text.size()) {
            result.push_back(character);
            ++index;
            continue;
        }
        const int unit = escaped_unit(text, index);
        if (unit < 0) {
            // Any other escape, "\\" included, is copied whole so that its second character is
            // never read as the start of an escape.
            result.append(text.substr(index, 2));
            index += 2;
            continue;
        }
        if (is_high(unit) && is_low(escaped_unit(text, index + 6))) {
            result.append(text.substr(index, 12));
            index += 12;
        } else if (is_high(unit) || is_low(unit)) {
            result.append("\\ufffd");
            index += 6;
        } else {
            result.append(text.substr(index, 6));
            index += 6;
        }
    }
    return result;
}

// Tracks nesting depth and strings instead of parsing, so it works on malformed text too. In
// {"params":{"id":5},"id":7} the first id lies at depth 2 and is passed over, and the result is 7.
std::optional<std::int64_t> find_message_id(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    std::size_t string_start = 0;
    for (std::size_t index = 0; index < text.size(); ++index) {
        const char character = text[index];
        if (in_string) {
            if (character == '\\') {
                ++index;
            } else if (character == '"') {
                in_string = false;
                const std::string_view key = text.substr(string_start, index - string_start);
                if (depth != 1 || key != "id") {
                    continue;
                }
                std::size_t at = index + 1;
                while (at < text.size() &&
                       (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) {
                    ++at;
                }
                // The colon tells a key from a value: in {"method":"id","id":3} the first "id" is
                // followed by a comma, and the scan goes on.
                if (at >= text.size() || text[at] != ':') {
                    continue;
                }
                ++at;
                while (at < text.size() &&
                       (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) {
                    ++at;
                }
                std::int64_t id = 0;
                // from_chars stops at the first character that is no digit and needs no
                // terminator. A quoted or overflowing number gives an error, and the scan resumes
                // after the key.
                const auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), id);
                if (error == std::errc() && end != text.data() + at) {
                    return id;
                }
            }
            continue;
        }
        if (character == '"') {
            in_string = true;
            string_start = index + 1;
        } else if (character == '{' || character == '[') {
            ++depth;
        } else if (character == '}' || character == ']') {
            --depth;
        }
    }
    return std::nullopt;
}

}  // namespace tallyo::cdp::detail

namespace tallyo::cdp {

nlohmann::json parse_browser_json(std::string_view text) {
    nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (!value.is_discarded()) {
        return value;
    }
    // The common case pays for one parse only; the rare reply with a cut emoji parses twice.
    const std::string repaired = detail::replace_lone_surrogates(text);
    // Nothing was replaced, so a second parse would fail the same way; the discarded value is
    // returned.
    if (repaired == text) {
        return value;
    }
    return nlohmann::json::parse(repaired, nullptr, false);
}

}  // namespace tallyo::cdp
