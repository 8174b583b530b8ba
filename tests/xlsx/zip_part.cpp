#include "xlsx/zip_part.h"

#include <zip.h>

#include <memory>
#include <stdexcept>

namespace tallyo::test {

QByteArray zip_part(const std::filesystem::path& archive_path, const std::string& part) {
    int error = 0;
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
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(zip_fopen(archive.get(), part.c_str(), 0),
                                                            &zip_fclose);
    if (!file) {
        throw std::runtime_error("cannot open part " + part);
    }
    QByteArray bytes(static_cast<qsizetype>(stat.size), '\0');
    if (zip_fread(file.get(), bytes.data(), stat.size) != static_cast<zip_int64_t>(stat.size)) {
        throw std::runtime_error("cannot read part " + part);
    }
    return bytes;
}

}  // namespace tallyo::test
