// Whole-file writes that a reader, or a run killed mid-write, sees as either the old or the new file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tallyo::engine {

namespace detail {

// Writes `value` as JSON (2-space indent, non-ASCII as is) through a temporary file in the same
// folder (".{name}.{pid}.tmp") and one rename. Errors propagate; the temporary file never stays.
void write_json_atomic(const std::filesystem::path& path, const nlohmann::ordered_json& value);

// The same for UTF-8 text written exactly as given.
void write_text_atomic(const std::filesystem::path& path, std::string_view text);

}  // namespace detail

// What is at a path, as far as replacing or reading it is concerned (symbolic links followed).
enum class FileKind { Missing, Regular, Directory, Fifo, Device, Socket, Other };
FileKind file_kind(const std::filesystem::path& path);
// The kind in words for the user's lines ("폴더", "FIFO(이름 있는 파이프)", "장치 파일", ...).
std::string file_kind_name(FileKind kind);

// Throws when something other than a regular file is at `path` (a write would replace it).
void refuse_unless_replaceable(const std::filesystem::path& path);

// The temporary name a write uses for `path`: a dot, the file name, a dot, the process id, ".tmp".
std::filesystem::path atomic_temporary_path(const std::filesystem::path& path);

}  // namespace tallyo::engine
