// Opening a workbook's zip container and following its relationship parts.
#include "xlsx/xlsx_package.h"

#include "xlsx/xlsx.h"

#include <QFile>
#include <QXmlStreamReader>

#include <zip.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <vector>

namespace tallyo::xlsx {

namespace {

// How far the parts of one archive may inflate, together. Excel's sheets compress about 5 to 20
// times (every cell carries its own reference, so even a sparse sheet rarely passes 30); an archive
// whose parts claim more than 50 times its own size is hostile, not data, and each byte of sheet
// XML costs about fourteen in memory once read. Small archives get a floor so that no honest tiny
// workbook is refused, and the ceiling bounds any archive's memory (100,000 rows of three columns
// are about 25 MB of sheet and string XML; input lists hold a few thousand).
constexpr zip_uint64_t kMaxInflationRatio = 50;
constexpr zip_uint64_t kMinPartBudget = 4ull * 1024 * 1024;
constexpr zip_uint64_t kMaxPartBudget = 32ull * 1024 * 1024;

zip_uint64_t inflation_budget(zip_uint64_t archive_size) {
    return std::clamp(archive_size * kMaxInflationRatio, kMinPartBudget, kMaxPartBudget);
}

// Every compound document (OLE/CFB) starts with these eight bytes: old .xls workbooks and
// password-protected .xlsx files (the encrypted package lives inside such a container).
constexpr unsigned char kCompoundFileSignature[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

bool starts_with_compound_signature(const QByteArray& data) {
    return data.size() >= static_cast<qsizetype>(sizeof kCompoundFileSignature) &&
           std::memcmp(data.constData(), kCompoundFileSignature, sizeof kCompoundFileSignature) == 0;
}

// A stream name as the container's directory stores it (UTF-16LE).
QByteArray utf16_name(const char* name) {
    QByteArray bytes;
    for (const char* c = name; *c != '\0'; ++c) {
        bytes.append(*c);
        bytes.append('\0');
    }
    return bytes;
}

// What a compound document holds, told by its directory's stream names.
std::string describe_compound_file(const QByteArray& data) {
    if (data.contains(utf16_name("EncryptedPackage")) || data.contains(utf16_name("EncryptionInfo"))) {
        return "is a password-protected (encrypted) workbook; open it in Excel, remove the password "
               "(File > Info > Protect Workbook > Encrypt with Password, empty) and save it again as .xlsx";
    }
    if (data.contains(utf16_name("Workbook")) || data.contains(utf16_name("Book"))) {
        return "is an old-format Excel 97-2003 workbook (.xls); open it in Excel and save it as "
               "\"Excel Workbook (*.xlsx)\"";
    }
    return "is an OLE compound document, not an .xlsx workbook; open it in Excel and save it as "
           "\"Excel Workbook (*.xlsx)\"";
}

std::string file_type_text(std::filesystem::file_type type) {
    switch (type) {
        case std::filesystem::file_type::directory:
            return "is a folder, not a workbook file";
        case std::filesystem::file_type::fifo:
            return "is a FIFO (named pipe), not a workbook file";
        case std::filesystem::file_type::block:
        case std::filesystem::file_type::character:
            return "is a device, not a workbook file";
        case std::filesystem::file_type::socket:
            return "is a socket, not a workbook file";
        default:
            return "is not a regular file";
    }
}

std::string path_text(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::string zip_error_text(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

std::string to_std(QStringView text) {
    return text.toString().toStdString();
}

// "_rels/.rels" for "", "xl/_rels/workbook.xml.rels" for "xl/workbook.xml".
std::string relationships_part(std::string_view part) {
    const size_t slash = part.rfind('/');
    if (slash == std::string_view::npos) {
        return "_rels/" + std::string(part) + ".rels";
    }
    return std::string(part.substr(0, slash)) + "/_rels/" + std::string(part.substr(slash + 1)) + ".rels";
}

}  // namespace

std::string resolve_target(std::string_view source_part, std::string_view target) {
    std::string joined;
    if (!target.empty() && target.front() == '/') {
        joined = std::string(target.substr(1));
    } else {
        const size_t slash = source_part.rfind('/');
        joined = slash == std::string_view::npos
                     ? std::string(target)
                     : std::string(source_part.substr(0, slash + 1)) + std::string(target);
    }
    // Fold "." and ".." segments; a ".." above the package root is dropped.
    std::vector<std::string> segments;
    size_t start = 0;
    while (start <= joined.size()) {
        size_t end = joined.find('/', start);
        if (end == std::string::npos) {
            end = joined.size();
        }
        std::string segment = joined.substr(start, end - start);
        if (segment == "..") {
            if (!segments.empty()) {
                segments.pop_back();
            }
        } else if (!segment.empty() && segment != ".") {
            segments.push_back(std::move(segment));
        }
        start = end + 1;
    }
    std::string resolved;
    for (const std::string& segment : segments) {
        if (!resolved.empty()) {
            resolved += '/';
        }
        resolved += segment;
    }
    return resolved;
}

Package::Package(const std::filesystem::path& path) : file_name_(path_text(path)) {
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    if (!std::filesystem::exists(status)) {
        fail("file not found");
    }
    // Opening a FIFO would wait for a writer forever, a device could be read without end.
    if (!std::filesystem::is_regular_file(status)) {
        fail(file_type_text(status.type()));
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        fail("cannot be opened: " + file.errorString().toStdString());
    }
    data_ = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        fail("cannot be read: " + file.errorString().toStdString());
    }
    if (data_.isEmpty()) {
        fail("not a zip archive (the file is empty)");
    }
    if (starts_with_compound_signature(data_)) {
        fail(describe_compound_file(data_));
    }
    part_budget_ = inflation_budget(static_cast<zip_uint64_t>(data_.size()));

    zip_error_t zip_error;
    zip_error_init(&zip_error);
    zip_source_t* source =
        zip_source_buffer_create(data_.constData(), static_cast<zip_uint64_t>(data_.size()), 0, &zip_error);
    if (source == nullptr) {
        const std::string text = zip_error_strerror(&zip_error);
        zip_error_fini(&zip_error);
        fail("cannot be read: " + text);
    }
    archive_ = zip_open_from_source(source, ZIP_RDONLY, &zip_error);
    if (archive_ == nullptr) {
        const int code = zip_error_code_zip(&zip_error);
        zip_source_free(source);
        zip_error_fini(&zip_error);
        if (code == ZIP_ER_NOZIP) {
            fail("not a zip archive");
        }
        fail("not a readable zip archive: " + zip_error_text(code));
    }
    zip_error_fini(&zip_error);
}

Package::~Package() {
    if (archive_ != nullptr) {
        zip_discard(archive_);
    }
}

void Package::fail(const std::string& what) const {
    throw Error(file_name_ + ": " + what);
}

void Package::fail_xml(std::string_view part, const QXmlStreamReader& xml) const {
    fail("part " + std::string(part) + " is damaged: " + xml.errorString().toStdString() + " (line " +
         std::to_string(xml.lineNumber()) + ")");
}

void Package::charge_text(std::string_view part, uint64_t bytes) const {
    if (bytes > part_budget_ - decoded_) {
        fail("part " + std::string(part) + " is too large (its text decodes to more than " +
             std::to_string(part_budget_) + " bytes from an archive of " + std::to_string(data_.size()) +
             " bytes)");
    }
    decoded_ += bytes;
}

bool Package::has_part(std::string_view name) const {
    const std::string text(name);
    return zip_name_locate(archive_, text.c_str(), 0) >= 0 ||
           zip_name_locate(archive_, text.c_str(), ZIP_FL_NOCASE) >= 0;
}

QByteArray Package::read_part(std::string_view name) const {
    const std::string text(name);
    zip_int64_t index = zip_name_locate(archive_, text.c_str(), 0);
    if (index < 0) {
        // Part names are case-insensitive in the packaging rules.
        index = zip_name_locate(archive_, text.c_str(), ZIP_FL_NOCASE);
    }
    if (index < 0) {
        fail("part " + text + " is missing");
    }
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive_, static_cast<zip_uint64_t>(index), 0, &stat) != 0 ||
        (stat.valid & ZIP_STAT_SIZE) == 0) {
        fail("part " + text + " is damaged: " + zip_strerror(archive_));
    }
    if (stat.size > part_budget_ - inflated_) {
        fail("part " + text + " is too large (" + std::to_string(stat.size) +
             " bytes inflated from an archive of " + std::to_string(data_.size()) + " bytes; at most " +
             std::to_string(part_budget_) + " bytes of parts are read from it)");
    }
    inflated_ += stat.size;
    zip_file_t* entry = zip_fopen_index(archive_, static_cast<zip_uint64_t>(index), 0);
    if (entry == nullptr) {
        fail("part " + text + " cannot be opened: " + zip_strerror(archive_));
    }
    QByteArray bytes(static_cast<qsizetype>(stat.size), Qt::Uninitialized);
    zip_int64_t total = 0;
    while (total < static_cast<zip_int64_t>(stat.size)) {
        const zip_int64_t read =
            zip_fread(entry, bytes.data() + total, stat.size - static_cast<zip_uint64_t>(total));
        if (read < 0) {
            const std::string reason = zip_error_strerror(zip_file_get_error(entry));
            zip_fclose(entry);
            fail("part " + text + " is damaged: " + reason);
        }
        if (read == 0) {
            break;
        }
        total += read;
    }
    // Reading to the end is what makes libzip check the CRC; a short read means a damaged entry.
    char probe = 0;
    const zip_int64_t extra = zip_fread(entry, &probe, 1);
    const bool damaged = extra < 0 || total != static_cast<zip_int64_t>(stat.size);
    std::string reason = damaged ? std::string(zip_error_strerror(zip_file_get_error(entry))) : "";
    const int close_error = zip_fclose(entry);
    if (damaged || close_error != 0) {
        if (reason.empty() || close_error != 0) {
            reason = zip_error_text(close_error != 0 ? close_error : ZIP_ER_INCONS);
        }
        fail("part " + text + " is damaged: " + reason);
    }
    return bytes;
}

std::map<std::string, Relationship> Package::relationships(std::string_view part) const {
    std::map<std::string, Relationship> result;
    const std::string name = relationships_part(part);  // "" is the package itself
    if (!has_part(name)) {
        return result;
    }
    QXmlStreamReader xml(read_part(name));
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement() && xml.name() == u"Relationship") {
            const QXmlStreamAttributes attributes = xml.attributes();
            Relationship relationship;
            relationship.type = to_std(attributes.value("Type"));
            relationship.external = attributes.value("TargetMode") == u"External";
            const std::string target = to_std(attributes.value("Target"));
            relationship.target = relationship.external ? target : resolve_target(part, target);
            result[to_std(attributes.value("Id"))] = std::move(relationship);
        }
    }
    if (xml.hasError()) {
        fail_xml(name, xml);
    }
    return result;
}

}  // namespace tallyo::xlsx
