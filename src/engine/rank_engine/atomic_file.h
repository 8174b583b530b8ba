// Whole-file writes that a reader, or a run killed mid-write, sees as either the old or the new file.
#pragma once

#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tallyo::engine {

// Writes `value` as JSON (2-space indent, non-ASCII as is) through a temporary file in the same
// folder (".{name}.{pid}.tmp") and one rename. Errors propagate; the temporary file never stays.
void _write_json_atomic(const std::filesystem::path& path, const nlohmann::ordered_json& value);

// The same for UTF-8 text written exactly as given.
void _write_text_atomic(const std::filesystem::path& path, std::string_view text);

// The temporary name a write uses for `path`: a dot, the file name, a dot, the process id, ".tmp".
std::filesystem::path atomic_temporary_path(const std::filesystem::path& path);

}  // namespace tallyo::engine
