// Zip packages: every member is checked before the first byte is written.
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <QString>

#include "platform/platform.h"
#include "update/paths.h"
#include "update/update_manager.h"

namespace tallyo::update {
namespace fs = std::filesystem;
namespace {

constexpr zip_uint32_t kFileTypeMask = 0170000;
constexpr zip_uint32_t kSymbolicLink = 0120000;
constexpr zip_uint32_t kDirectoryType = 0040000;
constexpr size_t kChunk = 1048576;
// A release holds a few hundred files and compresses two to four times; a package far beyond both
// is a bomb, not a release. Small packages get a floor, every package a ceiling.
constexpr zip_int64_t kMaxMembers = 20000;
constexpr std::uint64_t kMaxExpansion = 20;
constexpr std::uint64_t kMinExpandedBytes = 64ull * 1024 * 1024;
constexpr std::uint64_t kMaxExpandedBytes = 2ull * 1024 * 1024 * 1024;

std::uint64_t expanded_budget(std::uint64_t package_size) {
    return std::clamp(package_size * kMaxExpansion, kMinExpandedBytes, kMaxExpandedBytes);
}

// Names Windows takes for another (a trailing dot or blank is dropped) or for a device, whatever
// the extension ("aux.txt" opens the AUX device).
bool windows_refuses(const std::string& part) {
    if (part.back() == '.' || part.back() == ' ') {
        return true;
    }
    std::string stem = part.substr(0, part.find('.'));
    while (!stem.empty() && stem.back() == ' ') {
        stem.pop_back();
    }
    for (char& c : stem) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    static const std::set<std::string> devices = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    if (devices.contains(stem)) {
        return true;
    }
    return stem.size() == 4 && (stem.rfind("COM", 0) == 0 || stem.rfind("LPT", 0) == 0) && stem[3] >= '0' &&
           stem[3] <= '9';
}

struct Member {
    zip_uint64_t index = 0;
    std::vector<std::string> parts;  // the path's components, none empty, "." or ".."
    bool is_dir = false;
    std::optional<zip_uint32_t> unix_mode;
    time_t mtime = 0;
};

struct ArchiveCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

[[noreturn]] void refuse() {
    throw UpdateError(kBadPathsMessage);
}

// Splits a member name into components, refusing every form that could leave the destination:
// absolute paths, drive letters and other colons, "..", and backslash tricks (a separator on Windows).
std::vector<std::string> checked_parts(const std::string& name) {
    if (name.empty() || name.find('\0') != std::string::npos || name.find(':') != std::string::npos) {
        refuse();
    }
    if (name.front() == '/' || name.front() == '\\') {
        refuse();
    }
    std::vector<std::string> parts;
    std::string part;
    const auto close_part = [&] {
        if (part == "..") {
            refuse();
        }
        if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        part.clear();
    };
    for (const char c : name) {
        if (c == '/' || c == '\\') {
            close_part();
        } else {
            part.push_back(c);
        }
    }
    close_part();
    if (parts.empty()) {
        refuse();
    }
    for (const std::string& component : parts) {
        if (windows_refuses(component)) {
            refuse();
        }
    }
    return parts;
}

// Two names that one file system would take for the same file (Windows ignores case).
std::string collision_key(const std::vector<std::string>& parts) {
    std::string key;
    for (const std::string& part : parts) {
        key +=
            QString::fromUtf8(part.data(), static_cast<qsizetype>(part.size())).toCaseFolded().toStdString();
        key += '/';
    }
    return key;
}

std::vector<Member> checked_members(zip_t* archive, const fs::path& destination, std::uint64_t budget) {
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    if (count < 0) {
        throw UpdateError("the update archive cannot be read");
    }
    if (count > kMaxMembers) {
        throw UpdateError("the update archive has " + std::to_string(count) + " members; at most " +
                          std::to_string(kMaxMembers) + " are accepted");
    }
    std::uint64_t declared = 0;
    std::vector<Member> members;
    std::map<std::string, bool> seen;  // collision key -> is a folder
    for (zip_int64_t index = 0; index < count; ++index) {
        Member member;
        member.index = static_cast<zip_uint64_t>(index);
        const char* raw_name = zip_get_name(archive, member.index, ZIP_FL_ENC_GUESS);
        if (raw_name == nullptr) {
            refuse();
        }
        const std::string name(raw_name);
        member.parts = checked_parts(name);
        member.is_dir = name.back() == '/' || name.back() == '\\';

        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(archive, member.index, 0, &system, &attributes) == 0 &&
            system == ZIP_OPSYS_UNIX) {
            const zip_uint32_t mode = attributes >> 16;
            if ((mode & kFileTypeMask) == kSymbolicLink) {
                refuse();
            }
            if ((mode & kFileTypeMask) == kDirectoryType) {
                member.is_dir = true;
            }
            if (mode != 0) {
                member.unix_mode = mode & 07777;
            }
        }
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive, member.index, 0, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0) {
            throw UpdateError("the update archive member \"" + name + "\" cannot be read");
        }
        if ((stat.valid & ZIP_STAT_MTIME) != 0) {
            member.mtime = stat.mtime;
        }
        declared += stat.size;
        if (stat.size > budget || declared > budget) {
            throw UpdateError("the update archive expands to more than " + std::to_string(budget) +
                              " bytes; it is refused");
        }

        // The resolved path must stay below the destination, whatever the checks above missed.
        fs::path resolved = destination;
        for (const std::string& part : member.parts) {
            resolved /= to_path(QString::fromUtf8(part.data(), static_cast<qsizetype>(part.size())));
        }
        const fs::path relative =
            resolved.lexically_normal().lexically_relative(destination.lexically_normal());
        if (relative.empty() || relative.is_absolute() || *relative.begin() == "..") {
            refuse();
        }

        const std::string key = collision_key(member.parts);
        const auto [it, inserted] = seen.emplace(key, member.is_dir);
        if (!inserted && !(it->second && member.is_dir)) {
            refuse();  // the same file twice, or a file and a folder of one name
        }
        members.push_back(std::move(member));
    }
    // A file may not also be the folder of another member.
    for (const Member& member : members) {
        std::string prefix;
        for (size_t i = 0; i + 1 < member.parts.size(); ++i) {
            prefix += collision_key({member.parts[i]});
            const auto parent = seen.find(prefix);
            if (parent != seen.end() && !parent->second) {
                refuse();
            }
        }
    }
    return members;
}

fs::path target_of(const fs::path& destination, const Member& member) {
    fs::path target = destination;
    for (const std::string& part : member.parts) {
        target /= to_path(QString::fromUtf8(part.data(), static_cast<qsizetype>(part.size())));
    }
    return target;
}

void extract_file(zip_t* archive, const Member& member, const fs::path& target, std::uint64_t& left) {
    fs::create_directories(target.parent_path());
    zip_file_t* entry = zip_fopen_index(archive, member.index, 0);
    if (entry == nullptr) {
        throw UpdateError("the update archive member \"" + to_utf8(target.filename()) + "\" cannot be read");
    }
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    std::vector<char> buffer(kChunk);
    zip_int64_t got = 0;
    while ((got = zip_fread(entry, buffer.data(), buffer.size())) > 0) {
        // The sizes the archive declares are checked before; these are the bytes it really gives.
        if (static_cast<std::uint64_t>(got) > left) {
            zip_fclose(entry);
            throw UpdateError("the update archive expands beyond its bound; it is refused");
        }
        left -= static_cast<std::uint64_t>(got);
        out.write(buffer.data(), got);
    }
    // zip_fclose reports a checksum mismatch found at the end of the data.
    const int closed = zip_fclose(entry);
    out.close();
    if (got < 0 || closed != 0 || !out) {
        throw UpdateError("the update archive member \"" + to_utf8(target.filename()) + "\" is damaged");
    }
}

void apply_metadata(const fs::path& target, const Member& member) {
    std::error_code ignored;
    // Only whether a file runs comes from the package; who may read and change it is the user's
    // usual choice (never world-writable because a member says 0777, never set-user-id).
    const bool executable = member.unix_mode && (*member.unix_mode & 0111) != 0;
    fs::permissions(target, static_cast<fs::perms>(platform::usual_permissions(executable ? 0777 : 0666)),
                    fs::perm_options::replace, ignored);
    if (member.mtime > 0) {
        const auto written = std::chrono::system_clock::from_time_t(member.mtime);
        fs::last_write_time(target, fs::file_time_type::clock::from_sys(written), ignored);
    }
}

}  // namespace

void _safe_extract(const fs::path& zip_path, const fs::path& destination) {
    int error = 0;
    Archive archive(zip_open(to_utf8(zip_path).c_str(), ZIP_RDONLY, &error));
    if (!archive) {
        throw UpdateError("\"" + to_utf8(zip_path) + "\" is not a readable zip archive");
    }
    std::error_code unknown;
    const std::uintmax_t package_size = fs::file_size(zip_path, unknown);
    std::uint64_t left = expanded_budget(unknown ? 0 : static_cast<std::uint64_t>(package_size));
    const std::vector<Member> members = checked_members(archive.get(), destination, left);
    fs::create_directories(destination);
    for (const Member& member : members) {
        const fs::path target = target_of(destination, member);
        if (member.is_dir) {
            fs::create_directories(target);
        } else {
            extract_file(archive.get(), member, target, left);
            apply_metadata(target, member);
        }
    }
}

}  // namespace tallyo::update
