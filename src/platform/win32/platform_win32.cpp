// Windows implementation of the platform layer. Compiled for the Windows release; on Linux a
// syntax check with mingw-w64 keeps it from rotting unseen.
#include "platform/platform.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

namespace tallyo::platform {
namespace {

std::wstring widen(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

// A named mutex in the logon session's namespace, owned by the thread that created it.
class MutexEngineLock final : public EngineLock {
  public:
    explicit MutexEngineLock(HANDLE handle) : handle_(handle) {}
    ~MutexEngineLock() override { release(); }
    void release() noexcept override {
        if (handle_ != nullptr) {
            ReleaseMutex(handle_);
            CloseHandle(handle_);
            handle_ = nullptr;
        }
    }

  private:
    HANDLE handle_;
};

}  // namespace

std::unique_ptr<EngineLock> acquire_engine_lock(const std::string& mutex_name,
                                                const std::filesystem::path& /*lock_file*/) {
    const std::wstring name = widen(mutex_name);
    HANDLE handle = CreateMutexW(nullptr, TRUE, name.c_str());
    if (handle == nullptr) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "엔진 실행 잠금을 만들 수 없습니다.");
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(handle);
        return nullptr;
    }
    return std::make_unique<MutexEngineLock>(handle);
}

void configure_utf8_stdio() {
    SetConsoleOutputCP(CP_UTF8);
    std::setvbuf(stdout, nullptr, _IOLBF, 4096);
    std::setvbuf(stderr, nullptr, _IOLBF, 4096);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

std::vector<long> kill_port_listeners(int port) {
    // The same question the engine always asked Windows: who owns the listening socket.
    const std::string command =
        "powershell -NoProfile -Command \"Get-NetTCPConnection -LocalPort " + std::to_string(port) +
        " -State Listen -ErrorAction SilentlyContinue | Select-Object -ExpandProperty OwningProcess | "
        "Sort-Object -Unique\"";
    std::vector<long> ended;
    FILE* pipe = _popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return ended;
    }
    char line[64];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        const long pid = std::strtol(line, nullptr, 10);
        if (pid <= 0 || pid == static_cast<long>(GetCurrentProcessId())) {
            continue;
        }
        HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
        if (process != nullptr) {
            if (TerminateProcess(process, 1)) {
                ended.push_back(pid);
            }
            CloseHandle(process);
        }
    }
    _pclose(pipe);
    return ended;
}

bool running_as_root() {
    return false;
}  // Chrome sandboxes fine under an administrator on Windows

long current_process_id() {
    return static_cast<long>(GetCurrentProcessId());
}

std::filesystem::path home_dir() {
    if (const wchar_t* profile = _wgetenv(L"USERPROFILE"); profile != nullptr && *profile != L'\0') {
        return std::filesystem::path(profile);
    }
    return std::filesystem::current_path();
}

std::string environment_variable(const char* name) {
    const std::wstring wide_name = widen(name);
    const wchar_t* value = _wgetenv(wide_name.c_str());
    if (value == nullptr) {
        return {};
    }
    const std::u8string utf8 = std::filesystem::path(value).u8string();
    return std::string(utf8.begin(), utf8.end());
}

bool sync_file_to_disk(int file_descriptor) {
    return _commit(file_descriptor) == 0;
}

}  // namespace tallyo::platform
