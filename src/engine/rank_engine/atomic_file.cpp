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
    ~TemporaryFileGuard() {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    TemporaryFileGuard(const TemporaryFileGuard&) = delete;
    TemporaryFileGuard& operator=(const TemporaryFileGuard&) = delete;

  private:
    std::filesystem::path path_;
};

}  // namespace

std::filesystem::path atomic_temporary_path(const std::filesystem::path& path) {
    const std::string name =
        fmt::format(".{}.{}.tmp", path.filename().string(), platform::current_process_id());
    return path.parent_path() / name;
}

void _write_text_atomic(const std::filesystem::path& path, std::string_view text) {
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path());
    }
    const std::filesystem::path temporary = atomic_temporary_path(path);
    TemporaryFileGuard guard(temporary);
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) {
            throw std::system_error(errno, std::generic_category(),
                                    fmt::format("could not create \"{}\"", temporary.string()));
        }
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.flush();
        if (!out) {
            throw std::system_error(errno, std::generic_category(),
                                    fmt::format("could not write \"{}\"", temporary.string()));
        }
    }
    std::filesystem::rename(temporary, path);
}

void _write_json_atomic(const std::filesystem::path& path, const nlohmann::ordered_json& value) {
    _write_text_atomic(path, value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace tallyo::engine
