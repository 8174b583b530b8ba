// Windows implementation of the platform layer. Compiled for the Windows release; on Linux a
// syntax check with mingw-w64 keeps it from rotting unseen.
#include "platform/platform.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// shellapi.h needs windows.h before it.
#include <shellapi.h>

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

std::string narrow(const wchar_t* text, size_t length) {
    if (length == 0) {
        return {};
    }
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<size_t>(size > 0 ? size : 0), '\0');
    if (size > 0) {
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), utf8.data(), size, nullptr, nullptr);
    }
    return utf8;
}

// Closes a handle when it goes out of scope.
class HandleGuard {
  public:
    explicit HandleGuard(HANDLE handle = nullptr) : handle_(handle) {}
    ~HandleGuard() { reset(); }
    HandleGuard(const HandleGuard&) = delete;
    HandleGuard& operator=(const HandleGuard&) = delete;
    HANDLE get() const { return handle_; }
    HANDLE* out() { return &handle_; }
    void reset() {
        if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) {
            CloseHandle(handle_);
        }
        handle_ = nullptr;
    }

  private:
    HANDLE handle_;
};

// Runs `command` without a console window and gives what it wrote to standard output. A program
// without a console of its own (the desktop client's worker) must not flash a window or hang on
// a console it does not have, so no _popen. Waits at most `timeout_ms`; gives nothing on failure.
std::string run_hidden_and_read(std::wstring command, DWORD timeout_ms) {
    SECURITY_ATTRIBUTES inherit{};
    inherit.nLength = sizeof inherit;
    inherit.bInheritHandle = TRUE;
    HandleGuard read_end;
    HandleGuard write_end;
    if (!CreatePipe(read_end.out(), write_end.out(), &inherit, 0)) {
        return {};
    }
    SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);  // only the child's end is inherited

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = write_end.get();
    startup.hStdError = write_end.get();
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup, &process)) {
        return {};
    }
    HandleGuard process_handle(process.hProcess);
    HandleGuard thread_handle(process.hThread);
    write_end.reset();  // the pipe ends when the child closes its end

    std::string output;
    const ULONGLONG deadline = GetTickCount64() + timeout_ms;
    char buffer[512];
    for (;;) {
        DWORD available = 0;
        if (!PeekNamedPipe(read_end.get(), nullptr, 0, nullptr, &available, nullptr)) {
            break;  // the child closed its end
        }
        if (available > 0) {
            DWORD read = 0;
            if (!ReadFile(read_end.get(), buffer, sizeof buffer, &read, nullptr) || read == 0) {
                break;
            }
            output.append(buffer, read);
            continue;
        }
        if (WaitForSingleObject(process.hProcess, 50) == WAIT_OBJECT_0) {
            // Drain what it wrote just before it ended.
            DWORD read = 0;
            while (PeekNamedPipe(read_end.get(), nullptr, 0, nullptr, &available, nullptr) && available > 0 &&
                   ReadFile(read_end.get(), buffer, sizeof buffer, &read, nullptr) && read > 0) {
                output.append(buffer, read);
            }
            break;
        }
        if (GetTickCount64() >= deadline) {
            TerminateProcess(process.hProcess, 1);
            break;
        }
    }
    return output;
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
    const std::wstring command =
        L"powershell.exe -NoProfile -NonInteractive -InputFormat None -Command \"Get-NetTCPConnection "
        L"-LocalPort " +
        std::to_wstring(port) +
        L" -State Listen -ErrorAction SilentlyContinue | Select-Object -ExpandProperty OwningProcess | "
        L"Sort-Object -Unique\"";
    std::vector<long> ended;
    const std::string output = run_hidden_and_read(command, 15000);
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) {
            end = output.size();
        }
        const long pid = std::strtol(output.substr(start, end - start).c_str(), nullptr, 10);
        start = end + 1;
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
    return narrow(value, wcslen(value));
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) {
        return std::vector<std::string>(argv, argv + argc);
    }
    std::vector<std::string> arguments;
    arguments.reserve(static_cast<size_t>(count));
    for (int index = 0; index < count; ++index) {
        arguments.push_back(narrow(wide[index], wcslen(wide[index])));
    }
    LocalFree(wide);
    return arguments;
}

bool sync_file_to_disk(int file_descriptor) {
    return _commit(file_descriptor) == 0;
}

}  // namespace tallyo::platform
