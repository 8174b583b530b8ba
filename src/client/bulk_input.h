// The bulk-input dialog's text handling: pasted lines to input entries, and its small texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client/workbook_tools.h"

namespace tallyo::client {

// What pasted text gives: the good entries, one error line per bad line, and the message the
// dialog shows instead of applying (empty when the entries may be applied).
struct BulkParseResult {
    std::vector<BulkEntry> entries;
    std::vector<std::string> errors;
    std::string message;
};

// Parses pasted lines "shop, keyword, MID, URL" split at tabs (when a line has one) or commas.
// Header lines ("몰이름", "키워드", ...) and blank lines are skipped; MIDs keep their digits only; a
// keyword with a comma is an error (column B splits at its first comma).
BulkParseResult parse_bulk_input(std::string_view text);

// The dialog's line counter, "{count}줄" over the non-blank lines, with thousands separators.
std::string bulk_line_count_text(std::string_view text);

// The entries a bulk input writes: the loaded items then the parsed entries (append), or the
// parsed entries only (replace).
std::vector<BulkEntry> bulk_input_entries(const std::vector<InputItem>& loaded,
                                          const std::vector<BulkEntry>& parsed, bool replace);

// The message after a successful bulk input of `count` parsed entries.
std::string bulk_input_done_message(size_t count, bool replace);

}  // namespace tallyo::client
