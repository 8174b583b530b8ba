#include "platform/platform.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace tallyo::platform {
namespace {

// An exclusive flock on a file in the per-user data folder. The kernel drops it when the
// process dies, so a crashed engine never leaves the next run locked out.
class FlockEngineLock final : public EngineLock {
  public:
    explicit FlockEngineLock(int fd) : fd_(fd) {}
    ~FlockEngineLock() override { release(); }
    void release() noexcept override {
        if (fd_ >= 0) {
            ::flock(fd_, LOCK_UN);
            ::close(fd_);
            fd_ = -1;
        }
    }

  private:
    int fd_;
};

}  // namespace

std::unique_ptr<EngineLock> acquire_engine_lock(const std::string& /*mutex_name*/,
                                                const std::filesystem::path& lock_file) {
    std::error_code ignored;
    std::filesystem::create_directories(lock_file.parent_path(), ignored);
    const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "엔진 실행 잠금을 만들 수 없습니다.");
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) {
            return nullptr;
        }
        throw std::system_error(error, std::generic_category(), "엔진 실행 잠금을 만들 수 없습니다.");
    }
    return std::make_unique<FlockEngineLock>(fd);
}

void configure_utf8_stdio() {
    // The terminal or pipe takes bytes as they are; UTF-8 is what we write. Line buffering makes
    // every line reach the desktop client at once.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::setvbuf(stderr, nullptr, _IOLBF, 0);
}

bool running_as_root() {
    return ::geteuid() == 0;
}

long current_process_id() {
    return static_cast<long>(::getpid());
}

std::filesystem::path home_dir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return home;
    }
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
        return entry->pw_dir;
    }
    return std::filesystem::current_path();
}

std::string environment_variable(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

bool sync_file_to_disk(int file_descriptor) {
    return ::fsync(file_descriptor) == 0;
}

}  // namespace tallyo::platform
