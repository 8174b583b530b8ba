// Windows implementation of the platform layer. Compiled for the Windows release; on Linux it is
// built with mingw-w64 and its tests run under Wine (tests/platform).
#include "platform/platform.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
// winsock2.h before windows.h, which would otherwise bring in the old winsock.h.
#include <winsock2.h>
#include <ws2ipdef.h>

#include <windows.h>

// These need the types of windows.h first.
#include <iphlpapi.h>
#include <shellapi.h>
#include <winternl.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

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

using QueryInformation = NTSTATUS(WINAPI*)(HANDLE, PROCESSINFOCLASS, void*, ULONG, ULONG*);

QueryInformation query_information() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll == nullptr ? nullptr
                            : reinterpret_cast<QueryInformation>(reinterpret_cast<void*>(
                                  GetProcAddress(ntdll, "NtQueryInformationProcess")));
}

// The command line of another process, or nothing when it cannot be read.
std::wstring command_line_of(DWORD process_id) {
    const QueryInformation query = query_information();
    if (query == nullptr) {
        return {};
    }
    // Windows 8.1 and later answer information class 60 with a counted wide string at the start
    // of the buffer, needing only the limited query right.
    {
        HandleGuard process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id));
        if (process.get() == nullptr) {
            return {};
        }
        constexpr auto kCommandLineInformation = static_cast<PROCESSINFOCLASS>(60);
        std::vector<unsigned char> buffer(4096);
        ULONG needed = 0;
        NTSTATUS status = query(process.get(), kCommandLineInformation, buffer.data(),
                                static_cast<ULONG>(buffer.size()), &needed);
        if (status < 0 && needed > buffer.size()) {
            buffer.resize(needed);
            status = query(process.get(), kCommandLineInformation, buffer.data(),
                           static_cast<ULONG>(buffer.size()), &needed);
        }
        if (status >= 0) {
            UNICODE_STRING counted{};
            std::memcpy(&counted, buffer.data(), sizeof counted);
            return counted.Buffer == nullptr ? std::wstring()
                                             : std::wstring(counted.Buffer, counted.Length / sizeof(wchar_t));
        }
    }
    // Older systems (and Wine): the process parameters in the other process's own memory.
    HandleGuard process(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, process_id));
    if (process.get() == nullptr) {
        return {};
    }
    PROCESS_BASIC_INFORMATION basic{};
    ULONG got = 0;
    if (query(process.get(), ProcessBasicInformation, &basic, sizeof basic, &got) < 0 ||
        basic.PebBaseAddress == nullptr) {
        return {};
    }
    PEB block{};
    RTL_USER_PROCESS_PARAMETERS parameters{};
    SIZE_T read = 0;
    if (!ReadProcessMemory(process.get(), basic.PebBaseAddress, &block, sizeof block, &read) ||
        block.ProcessParameters == nullptr ||
        !ReadProcessMemory(process.get(), block.ProcessParameters, &parameters, sizeof parameters, &read) ||
        parameters.CommandLine.Buffer == nullptr) {
        return {};
    }
    std::wstring text(parameters.CommandLine.Length / sizeof(wchar_t), L'\0');
    if (!ReadProcessMemory(process.get(), parameters.CommandLine.Buffer, text.data(),
                           parameters.CommandLine.Length, &read)) {
        return {};
    }
    text.resize(read / sizeof(wchar_t));
    return text;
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

std::unique_ptr<EngineLock> acquire_engine_lock(const std::string& mutex_name) {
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

std::vector<long> port_listeners(int port) {
    // The system's own table of listening sockets with their owners: no helper program to start,
    // nothing that a missing or slow PowerShell could stall.
    std::vector<long> owners;
    for (const ULONG family : {static_cast<ULONG>(AF_INET), static_cast<ULONG>(AF_INET6)}) {
        std::vector<unsigned char> table;
        DWORD size = 0;
        DWORD result = ERROR_INSUFFICIENT_BUFFER;
        // The table can grow between the call that sizes it and the call that fills it.
        for (int attempt = 0; attempt < 5 && result == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
            table.resize(size > 0 ? size : 1);
            result = GetExtendedTcpTable(table.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
        }
        if (result != NO_ERROR) {
            continue;
        }
        const auto add = [&](DWORD local_port, DWORD pid) {
            // The port is kept in network byte order in the low 16 bits.
            const int host_port = static_cast<int>(((local_port & 0xff) << 8) | ((local_port >> 8) & 0xff));
            if (host_port == port) {
                owners.push_back(static_cast<long>(pid));  // 0 when the system does not name the owner
            }
        };
        if (family == AF_INET) {
            const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
            for (DWORD index = 0; index < rows->dwNumEntries; ++index) {
                add(rows->table[index].dwLocalPort, rows->table[index].dwOwningPid);
            }
        } else {
            const auto* rows = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table.data());
            for (DWORD index = 0; index < rows->dwNumEntries; ++index) {
                add(rows->table[index].dwLocalPort, rows->table[index].dwOwningPid);
            }
        }
    }
    std::sort(owners.begin(), owners.end());
    owners.erase(std::unique(owners.begin(), owners.end()), owners.end());
    return owners;
}

std::vector<long> kill_port_listeners(int port) {
    std::vector<long> ended;
    for (const long pid : port_listeners(port)) {
        if (pid > 0 && pid != current_process_id() && end_process(pid)) {
            ended.push_back(pid);
        }
    }
    return ended;
}

std::vector<std::string> process_arguments(long process_id) {
    std::vector<std::string> arguments;
    if (process_id < 1) {
        return arguments;
    }
    const std::wstring command_line = command_line_of(static_cast<DWORD>(process_id));
    if (command_line.empty()) {
        return arguments;
    }
    int count = 0;
    LPWSTR* words = CommandLineToArgvW(command_line.c_str(), &count);
    if (words == nullptr) {
        return arguments;
    }
    for (int index = 0; index < count; ++index) {
        arguments.push_back(narrow(words[index], wcslen(words[index])));
    }
    LocalFree(words);
    return arguments;
}

bool end_process(long process_id) {
    if (process_id < 1) {
        return false;
    }
    HandleGuard process(OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(process_id)));
    return process.get() != nullptr && TerminateProcess(process.get(), 1) != 0;
}

bool same_file(const std::filesystem::path& left, const std::filesystem::path& right) {
    // Volume and file index: the file itself, whatever name or letter case reached it.
    const auto identity = [](const std::filesystem::path& path, BY_HANDLE_FILE_INFORMATION& info) {
        // Backup semantics opens folders too; no access rights are needed to read the identity.
        HandleGuard file(CreateFileW(path.wstring().c_str(), 0,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        return file.get() != INVALID_HANDLE_VALUE && GetFileInformationByHandle(file.get(), &info) != 0;
    };
    BY_HANDLE_FILE_INFORMATION first{};
    BY_HANDLE_FILE_INFORMATION second{};
    return identity(left, first) && identity(right, second) &&
           first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
           first.nFileIndexHigh == second.nFileIndexHigh && first.nFileIndexLow == second.nFileIndexLow;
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
