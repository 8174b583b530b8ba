/*
 * Opens the archive read-only through libzip and copies one member into a string; a failure at any
 * step gives an empty text instead of an error.
 */
#include "zip_text.h"

#include <zip.h>

namespace tallyo::test {

std::string zip_member_text(const std::filesystem::path& archive, const std::string& member) {
    int error = 0;
    zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, &error);
    if (zip == nullptr) {
        return {};
    }
    std::string text;
    zip_stat_t stat;
    if (zip_stat(zip, member.c_str(), 0, &stat) == 0) {
        if (zip_file_t* file = zip_fopen(zip, member.c_str(), 0)) {
            text.resize(stat.size);
            const zip_int64_t read = zip_fread(file, text.data(), stat.size);
            // A short read trims the text to the bytes received; a failed one leaves it empty.
            text.resize(read > 0 ? static_cast<size_t>(read) : 0);
            zip_fclose(file);
        }
    }
    zip_close(zip);
    return text;
}

}  // namespace tallyo::test
