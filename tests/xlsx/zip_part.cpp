/*
 * Reads and writes zip archives through libzip and builds the XML parts of a small workbook. The
 * pairs from minimal_workbook_parts have the shape write_zip takes, and zip_part pulls one entry
 * back out of an archive on disk. The functions share no state: each call opens its own archive
 * and releases it on success and on failure alike.
 */
#include "xlsx/zip_part.h"

#include <zip.h>

#include <memory>
#include <stdexcept>

namespace tallyo::test {

QByteArray zip_part(const std::filesystem::path& archive_path, const std::string& part) {
    int error = 0;
    // zip_discard closes without writing, which suits an archive that is only read.
    std::unique_ptr<zip_t, decltype(&zip_discard)> archive(
        zip_open(archive_path.string().c_str(), ZIP_RDONLY, &error), &zip_discard);
    if (!archive) {
        throw std::runtime_error("cannot open " + archive_path.string() + " (libzip error " +
                                 std::to_string(error) + ")");
    }
    zip_stat_t stat;
    if (zip_stat(archive.get(), part.c_str(), 0, &stat) != 0) {
        throw std::runtime_error(archive_path.string() + " has no part " + part);
    }
    // Declared after the archive, so it is destroyed first: the entry has to be closed while its
    // archive is still open.
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(zip_fopen(archive.get(), part.c_str(), 0),
                                                            &zip_fclose);
    if (!file) {
        throw std::runtime_error("cannot open part " + part);
    }
    QByteArray bytes(static_cast<qsizetype>(stat.size), '\0');
    // stat.size is the uncompressed length, so a short read counts as failure just like the -1 of
    // an error.
    if (zip_fread(file.get(), bytes.data(), stat.size) != static_cast<zip_int64_t>(stat.size)) {
        throw std::runtime_error("cannot read part " + part);
    }
    return bytes;
}

void write_zip(const std::filesystem::path& archive_path,
               const std::vector<std::pair<std::string, std::string>>& parts) {
    int error = 0;
    // ZIP_TRUNCATE drops whatever an existing file at this path held, so the result has only the
    // given parts.
    zip_t* archive = zip_open(archive_path.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr) {
        throw std::runtime_error("cannot create " + archive_path.string());
    }
    for (const auto& [name, content] : parts) {
        // The buffers live in `parts` until zip_close has written them.
        zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
        // A name that occurs twice in `parts` ends up with its later content, because of
        // ZIP_FL_OVERWRITE.
        if (source == nullptr || zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE) < 0) {
            // The archive owns a source only once zip_file_add succeeds; until then it must be
            // freed here.
            zip_source_free(source);
            zip_discard(archive);
            throw std::runtime_error("cannot add " + name);
        }
    }
    if (zip_close(archive) != 0) {
        // A failed zip_close leaves the archive open, so it still has to be discarded.
        zip_discard(archive);
        throw std::runtime_error("cannot write " + archive_path.string());
    }
}

std::vector<std::pair<std::string, std::string>> minimal_workbook_parts(
    const std::vector<std::string>& sheets) {
    const std::string main_ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
    const std::string rel_ns = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
    const std::string package_ns = "http://schemas.openxmlformats.org/package/2006/relationships";
    std::string workbook = "<workbook xmlns=\"" + main_ns + "\" xmlns:r=\"" + rel_ns + "\"><sheets>";
    std::string relationships = "<Relationships xmlns=\"" + package_ns + "\">";
    std::vector<std::pair<std::string, std::string>> parts;
    // Counts from 1 because the number goes into names and ids: sheets[0] becomes sheet "S1" with
    // rId1, stored in xl/worksheets/sheet1.xml. The same rId must appear in the workbook and in
    // its relationships, or the sheet cannot be found.
    for (size_t index = 1; index <= sheets.size(); ++index) {
        const std::string number = std::to_string(index);
        workbook += "<sheet name=\"S" + number + "\" sheetId=\"" + number + "\" r:id=\"rId" + number + "\"/>";
        // Target is relative to the folder of xl/workbook.xml, hence no "xl/" here although the
        // part name has it.
        relationships += "<Relationship Id=\"rId" + number + "\" Type=\"" + rel_ns +
                         "/worksheet\" Target=\"worksheets/sheet" + number + ".xml\"/>";
        parts.emplace_back("xl/worksheets/sheet" + number + ".xml", sheets[index - 1]);
    }
    workbook += "</sheets></workbook>";
    relationships += "</Relationships>";
    parts.emplace_back("_rels/.rels", "<Relationships xmlns=\"" + package_ns +
                                          "\"><Relationship Id=\"rId1\" Type=\"" + rel_ns +
                                          "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>");
    parts.emplace_back("xl/workbook.xml", workbook);
    parts.emplace_back("xl/_rels/workbook.xml.rels", relationships);
    return parts;
}

}  // namespace tallyo::test
