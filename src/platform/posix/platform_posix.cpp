#include "platform/platform.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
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

// The folder of this user's locks. It must not follow any data folder: two engines of one user with
// different data folders would both run. A fixed place under /tmp, checked to be ours alone, since
// another local user could plant a link or a shared folder there first.
std::string lock_folder() {
    const std::string folder = "/tmp/tallyo-" + std::to_string(::getuid());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::system_error(errno, std::generic_category(), "엔진 실행 잠금을 만들 수 없습니다.");
    }
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
        throw std::system_error(errno, std::generic_category(), "엔진 실행 잠금을 만들 수 없습니다.");
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0) {
        throw std::system_error(
            EPERM, std::generic_category(),
            "엔진 실행 잠금을 만들 수 없습니다. (" + folder + " 폴더가 이 사용자 전용이 아닙니다)");
    }
    return folder;
}

// A lock name as a file name: Windows names carry a namespace ("Local\...").
std::string file_name_for(const std::string& name) {
    std::string file = name;
    for (char& c : file) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '_' || c == '.';
        if (!plain) {
            c = '_';
        }
    }
    return file;
}

}  // namespace

std::unique_ptr<EngineLock> acquire_engine_lock(const std::string& name) {
    const std::string lock_file = lock_folder() + "/" + file_name_for(name) + ".lock";
    const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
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

bool same_file(const std::filesystem::path& left, const std::filesystem::path& right) {
    struct stat first {};
    struct stat second {};
    return ::stat(left.c_str(), &first) == 0 && ::stat(right.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace tallyo::platform
