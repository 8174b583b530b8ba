/*
 * Turns pasted text into bulk entries in one pass: the text is cut into lines, a line into parts,
 * and the line is then skipped, rejected or accepted. A rejected line adds an error and the pass
 * goes on, so entries and errors can both be filled; a non-empty message tells the caller not to
 * apply the entries. The remaining functions build the list to write and the dialog's short texts,
 * and nothing here keeps state between calls.
 */
#include "client/bulk_input.h"

#include <fmt/format.h>

#include "client/client_text.h"

namespace tallyo::client {
namespace {

constexpr size_t SHOWN_ERROR_LINES = 10;

// The views point into `text`, which must outlive them. "a\n\nb" gives three lines with an empty
// one in the middle, and empty text gives one empty line. A '\r' before the '\n' stays in the
// line; the callers' trim() drops it.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (true) {
        const size_t end = text.find('\n', start);
        lines.push_back(
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) {
            return lines;
        }
        start = end + 1;
    }
}

// The line's parts. A tab-separated line keeps its leading and trailing tabs: they stand for an
// empty first or last column (no shop, no URL), and dropping them would shift the columns.
std::vector<std::string> split_parts(std::string_view raw) {
    // One tab anywhere makes the whole line tab-separated, so its commas stay inside the parts.
    const bool tabs = raw.find('\t') != std::string_view::npos;
    const char separator = tabs ? '\t' : ',';
    const std::string line = tabs ? std::string(raw) : trim(raw);
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        const size_t end = line.find(separator, start);
        parts.push_back(trim(std::string_view(line).substr(
            start, end == std::string::npos ? std::string::npos : end - start)));
        if (end == std::string::npos) {
            return parts;
        }
        start = end + 1;
    }
}

bool is_header(const std::vector<std::string>& parts) {
    if (parts.size() < 2) {
        return false;
    }
    const std::string first = remove_blanks(parts[0]);
    return (first == "몰" || first == "몰이름") && remove_blanks(parts[1]) == "키워드";
}

std::string with_thousands_separators(size_t value) {
    std::string digits = std::to_string(value);
    // 1234567 has 7 digits, so commas go in at 4 and then at 1, giving 1,234,567. Going from right
    // to left keeps the positions still to come valid; 999 starts at 0 and gets none.
    for (int position = static_cast<int>(digits.size()) - 3; position > 0; position -= 3) {
        digits.insert(static_cast<size_t>(position), ",");
    }
    return digits;
}

}  // namespace

BulkParseResult parse_bulk_input(std::string_view text) {
    BulkParseResult result;
    int line_number = 0;
    for (const std::string_view raw : split_lines(text)) {
        ++line_number;
        if (trim(raw).empty()) {
            continue;
        }
        const std::vector<std::string> parts = split_parts(raw);
        // Tested before the column count, so a header of two or three columns is skipped and not
        // reported as an error.
        if (is_header(parts)) {
            continue;
        }
        if (parts.size() < 4) {
            result.errors.push_back(fmt::format("{}행: 4개 항목이 필요합니다", line_number));
            continue;
        }
        BulkEntry entry{parts[0], parts[1], normalize_mid(parts[2]), parts[3]};
        // The MID is tested after normalize_mid(), so one without digits is rejected like an empty
        // one.
        if (entry.keyword.empty() || entry.mid.empty()) {
            result.errors.push_back(fmt::format("{}행: 키워드 또는 MID가 없습니다", line_number));
            continue;
        }
        // Column B is "{keyword},{MID}" and both readers split it at its first comma, so a comma in
        // a tab-separated keyword would search part of it for the wrong MID.
        if (entry.keyword.find(',') != std::string::npos) {
            result.errors.push_back(
                fmt::format("{}행: 키워드에 쉼표(,)를 쓸 수 없습니다 ({})", line_number, entry.keyword));
            continue;
        }
        result.entries.push_back(std::move(entry));
    }

    if (!result.errors.empty()) {
        const size_t shown = std::min(result.errors.size(), SHOWN_ERROR_LINES);
        for (size_t index = 0; index < shown; ++index) {
            result.message += (index ? "\n" : "") + result.errors[index];
        }
        // With 12 errors the message has ten lines and then "외 2건"; `errors` still holds all 12.
        if (result.errors.size() > SHOWN_ERROR_LINES) {
            result.message += fmt::format("\n외 {}건", result.errors.size() - SHOWN_ERROR_LINES);
        }
    } else if (result.entries.empty()) {
        result.message = "추가할 정상 데이터가 없습니다.";
    }
    return result;
}

std::string bulk_line_count_text(std::string_view text) {
    size_t count = 0;
    // Header lines and faulty lines count too, so the number can exceed the entries parsed.
    for (const std::string_view line : split_lines(text)) {
        if (!trim(line).empty()) {
            ++count;
        }
    }
    return with_thousands_separators(count) + "줄";
}

std::vector<BulkEntry> bulk_input_entries(const std::vector<InputItem>& loaded,
                                          const std::vector<BulkEntry>& parsed, bool replace) {
    std::vector<BulkEntry> entries;
    if (!replace) {
        for (const InputItem& item : loaded) {
            entries.push_back({item.shop_name, item.keyword, item.mid, item.product_url});
        }
    }
    entries.insert(entries.end(), parsed.begin(), parsed.end());
    return entries;
}

std::string bulk_input_done_message(size_t count, bool replace) {
    if (replace) {
        return fmt::format("일괄 입력 {}건을 등록했습니다.", count);
    }
    return fmt::format("일괄 입력 {}건을 추가했습니다.", count);
}

}  // namespace tallyo::client
