/*
 * Replaces a file as a whole by writing a temporary neighbour and renaming it over the target.
 * JSON is serialised first and then follows the same path as plain text. The target's kind is
 * checked before anything is written to the neighbour, and a guard removes the neighbour when a
 * step fails. A failure before the rename leaves the old target's content untouched and reaches
 * the caller as an exception.
 */
#include "engine/rank_engine/atomic_file.h"

#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "platform/platform.h"

namespace tallyo::engine {
namespace {

// Removes the temporary file however the write ends.
class TemporaryFileGuard {
  public:
    explicit TemporaryFileGuard(std::filesystem::path path) : path_(std::move(path)) {}
    // The error_code overload does not throw, which matters while another exception is unwinding.
    // After a successful rename the path no longer exists, and removing it does nothing.
    ~TemporaryFileGuard() {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    // A copy would delete the file when it went out of scope, possibly before the rename.
    TemporaryFileGuard(const TemporaryFileGuard&) = delete;
    TemporaryFileGuard& operator=(const TemporaryFileGuard&) = delete;

  private:
    std::filesystem::path path_;
};

}  // namespace

// Follows symbolic links, so a link to a regular file is Regular. The error_code overload reports
// a failed examination as a status and not as an exception.
FileKind file_kind(const std::filesystem::path& path) {
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    switch (status.type()) {
        case std::filesystem::file_type::not_found:
            return FileKind::Missing;
        case std::filesystem::file_type::regular:
            return FileKind::Regular;
        case std::filesystem::file_type::directory:
            return FileKind::Directory;
        case std::filesystem::file_type::fifo:
            return FileKind::Fifo;
        case std::filesystem::file_type::block:
        case std::filesystem::file_type::character:
            return FileKind::Device;
        case std::filesystem::file_type::socket:
            return FileKind::Socket;
        default:
            // A path that cannot be examined (no permission on its folder, a dangling link) is not
            // a file we may replace blindly either.
            return error && error != std::errc::no_such_file_or_directory &&
                           error != std::errc::not_a_directory
                       ? FileKind::Other
                       : FileKind::Missing;
    }
}

std::string file_kind_name(FileKind kind) {
    switch (kind) {
        case FileKind::Missing:
            return "없는 파일";
        case FileKind::Regular:
            return "일반 파일";
        case FileKind::Directory:
            return "폴더";
        case FileKind::Fifo:
            return "FIFO(이름 있는 파이프)";
        case FileKind::Device:
            return "장치 파일";
        case FileKind::Socket:
            return "소켓";
        case FileKind::Other:
            break;
    }
    return "확인할 수 없는 특수 파일";
}

// Missing is accepted so that a first write can create the file; Other is refused along with the
// known special kinds.
void refuse_unless_replaceable(const std::filesystem::path& path) {
    const FileKind kind = file_kind(path);
    if (kind != FileKind::Missing && kind != FileKind::Regular) {
        // The rename would replace a FIFO or a device node (as root) with our file.
        throw std::runtime_error(fmt::format("\"{}\" is not a regular file ({}); it is not replaced",
                                             platform::path_to_utf8(path), file_kind_name(kind)));
    }
}

// The temporary file shares the target's folder so that the rename stays within one file system.
// For "ranks.json" in process 4321 the name is ".ranks.json.4321.tmp". The process id separates
// programs, but writers of one path inside a process get the same name and must take turns.
std::filesystem::path atomic_temporary_path(const std::filesystem::path& path) {
    const std::string name =
        fmt::format(".{}.{}.tmp", platform::path_to_utf8(path.filename()), platform::current_process_id());
    return path.parent_path() / platform::path_from_utf8(name);
}

void detail::write_text_atomic(const std::filesystem::path& path, std::string_view text) {
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path());
    }
    refuse_unless_replaceable(path);
    const std::filesystem::path temporary = atomic_temporary_path(path);
    // Declared before the stream, so it also cleans up after a failed open or write, and it
    // outlives the stream, which is closed by then.
    TemporaryFileGuard guard(temporary);
    {
        // Binary mode keeps line ends as given, and truncation discards leftovers from an earlier
        // run with the same name.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) {
            throw std::system_error(
                errno, std::generic_category(),
                fmt::format("could not create \"{}\"", platform::path_to_utf8(temporary)));
        }
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        // Buffered bytes are pushed out before the check. Otherwise a full disk might show up
        // first in the stream's destructor, which reports nothing, and the rename would install a
        // short file.
        out.flush();
        if (!out) {
            throw std::system_error(errno, std::generic_category(),
                                    fmt::format("could not write \"{}\"", platform::path_to_utf8(temporary)));
        }
    }
    // Runs after the inner scope has closed the stream, since Windows can refuse to rename a file
    // that is still open.
    std::filesystem::rename(temporary, path);
}

void detail::write_json_atomic(const std::filesystem::path& path, const nlohmann::ordered_json& value) {
    // Indents by two spaces and writes non-ASCII text as it is. Invalid UTF-8 becomes the
    // replacement character, where the default handler would throw.
    write_text_atomic(path, value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace tallyo::engine
