// Test helper: the raw bytes of one part of a zip file, read with libzip directly, so that tests
// check what the writer produced without going through our own reader.
#pragma once

#include <QByteArray>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tallyo::test {

// The part's content; throws std::runtime_error when the archive or the part cannot be read.
QByteArray zip_part(const std::filesystem::path& archive, const std::string& part);

// Writes a deflated zip of (part name, content) pairs; throws std::runtime_error on failure.
void write_zip(const std::filesystem::path& archive,
               const std::vector<std::pair<std::string, std::string>>& parts);

// The parts of a minimal workbook whose sheets have the given worksheet XML, named "S1", "S2", ...
std::vector<std::pair<std::string, std::string>> minimal_workbook_parts(
    const std::vector<std::string>& sheets);

}  // namespace tallyo::test
