// Reading the strings of a workbook (internal to the reader).
#pragma once

#include <string>
#include <vector>

class QXmlStreamReader;

namespace tallyo::xlsx {

class Package;

// The text of the string item (<si> or <is>) the reader stands on: plain or rich-text runs, escapes
// decoded, phonetic guides left out. Leaves the reader at the item's end.
std::string read_string_item(QXmlStreamReader& xml);
// Every item of a shared-strings part, in index order.
std::vector<std::string> read_shared_strings(const Package& package, const std::string& part);

}  // namespace tallyo::xlsx
