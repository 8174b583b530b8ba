// The zip container of a workbook and its relationship parts (internal to the reader).
#pragma once

#include <QByteArray>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

struct zip;
class QXmlStreamReader;

namespace tallyo::xlsx {

// One entry of a relationship part: where it points and what kind of part it is.
struct Relationship {
    std::string type;    // the relationship type URI
    std::string target;  // the package path of the target part, without a leading "/"
    bool external = false;
};

// A workbook file opened as a package of parts. Every failure is an xlsx::Error naming the file.
class Package {
  public:
    explicit Package(const std::filesystem::path& path);
    ~Package();
    Package(const Package&) = delete;
    Package& operator=(const Package&) = delete;

    bool has_part(std::string_view name) const;
    // The part's bytes; throws when it is missing or cannot be decompressed.
    QByteArray read_part(std::string_view name) const;
    // The relationships of `part` (from its _rels part), keyed by id; empty when it has none.
    std::map<std::string, Relationship> relationships(std::string_view part) const;

    // Throws xlsx::Error with "{file}: {what}".
    [[noreturn]] void fail(const std::string& what) const;
    // Throws the error for a part whose XML `xml` could not parse.
    [[noreturn]] void fail_xml(std::string_view part, const QXmlStreamReader& xml) const;
    const std::string& file_name() const { return file_name_; }
    // Counts `bytes` of text decoded from `part` (a shared string, a cell's copy of one) against
    // the same budget as the parts; throws the "is too large" error once they pass it. A string
    // referenced by many cells costs each time it is copied.
    void charge_text(std::string_view part, uint64_t bytes) const;

  private:
    std::string file_name_;
    QByteArray data_;  // the archive reads from this buffer, so it lives as long as the archive
    zip* archive_ = nullptr;
    // Bytes the parts read so far inflated to, and how many all parts together may (see the source).
    mutable uint64_t inflated_ = 0;
    uint64_t part_budget_ = 0;
    mutable uint64_t decoded_ = 0;
};

// The package path that `target` names when it appears in the relationships of `source_part`.
std::string resolve_target(std::string_view source_part, std::string_view target);

}  // namespace tallyo::xlsx
