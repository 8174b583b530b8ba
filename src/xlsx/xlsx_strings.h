// Reading the strings of a workbook (internal to the reader).
#pragma once

#include <string>
#include <string_view>
#include <vector>

class QXmlStreamReader;

namespace tallyo::xlsx {

class Package;

// The text of the string item (<si> or <is>) the reader stands on: plain or rich-text runs, escapes
// decoded, phonetic guides left out. Leaves the reader at the item's end. The decoded text is
// charged to `package`'s budget as `part`'s.
std::string read_string_item(QXmlStreamReader& xml, const Package& package, std::string_view part);
// Every item of a shared-strings part, in index order.
std::vector<std::string> read_shared_strings(const Package& package, const std::string& part);

}  // namespace tallyo::xlsx
