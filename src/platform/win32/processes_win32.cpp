// Waiting for, and starting, processes that are not our children to keep: the update hand-off.
#include "platform/platform.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// shellapi.h needs the types of windows.h first.
#include <shellapi.h>

#include <string>
#include <system_error>

namespace tallyo::platform {
namespace {

// Quotes one argument so that the child's command-line parser gives it back unchanged.
std::wstring quote_argument(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        return argument;
    }
    std::wstring quoted = L"\"";
    for (auto it = argument.begin();; ++it) {
        size_t backslashes = 0;
        while (it != argument.end() && *it == L'\\') {
            ++it;
            ++backslashes;
        }
        if (it == argument.end()) {
            quoted.append(backslashes * 2, L'\\');
            break;
        }
        if (*it == L'"') {
            quoted.append(backslashes * 2 + 1, L'\\');
        } else {
            quoted.append(backslashes, L'\\');
        }
        quoted.push_back(*it);
    }
    quoted.push_back(L'"');
    return quoted;
}

std::wstring widen_utf8(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

}  // namespace

bool wait_for_process_exit(long process_id, std::chrono::milliseconds limit,
                           std::chrono::milliseconds /*poll_interval*/) {
    if (process_id < 1) {
        return true;
    }
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(process_id));
    if (process == nullptr) {
        if (GetLastError() == ERROR_INVALID_PARAMETER) {
            return true;  // no such process (or it is gone already)
        }
        // It exists but cannot be watched: give it the whole limit rather than install under it.
        Sleep(static_cast<DWORD>(limit.count()));
        return false;
    }
    // The handle is signalled the moment the process ends, so no polling is needed here.
    const DWORD result = WaitForSingleObject(process, static_cast<DWORD>(limit.count()));
    CloseHandle(process);
    return result != WAIT_TIMEOUT;
}

long start_detached_process(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                            const std::filesystem::path& working_dir) {
    const std::wstring program_text = program.wstring();
    std::wstring command_line = quote_argument(program_text);
    for (const std::string& argument : arguments) {
        command_line += L' ';
        command_line += quote_argument(widen_utf8(argument));
    }
    const std::wstring working_text = working_dir.wstring();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // Without an application name the system looks a bare name up on PATH, as POSIX does.
    const bool bare_name = !program.has_parent_path();
    const BOOL started =
        CreateProcessW(bare_name ? nullptr : program_text.c_str(), command_line.data(), nullptr, nullptr,
                       FALSE, CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP, nullptr,
                       working_text.empty() ? nullptr : working_text.c_str(), &startup, &info);
    if (!started) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "could not start \"" + path_to_utf8(program) + "\"");
    }
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return static_cast<long>(info.dwProcessId);
}

void open_with_default_action(const std::filesystem::path& file) {
    const std::wstring path = file.wstring();
    const std::wstring folder = file.parent_path().wstring();
    const HINSTANCE result = ShellExecuteW(nullptr, L"open", path.c_str(), nullptr,
                                           folder.empty() ? nullptr : folder.c_str(), SW_SHOWNORMAL);
    // ShellExecuteW reports success with a value above 32.
    if (reinterpret_cast<INT_PTR>(result) <= 32) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "could not open \"" + path_to_utf8(file) + "\"");
    }
}

}  // namespace tallyo::platform
