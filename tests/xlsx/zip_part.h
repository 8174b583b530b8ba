// Test helper: the raw bytes of one part of a zip file, read with libzip directly, so that tests
// check what the writer produced without going through our own reader.
#pragma once

#include <QByteArray>

#include <filesystem>
#include <string>

namespace tallyo::test {

// The part's content; throws std::runtime_error when the archive or the part cannot be read.
QByteArray zip_part(const std::filesystem::path& archive, const std::string& part);

}  // namespace tallyo::test
