// Files that another local user cannot slip a link or a file into (Windows).
#include "platform/platform.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <system_error>

namespace tallyo::platform {

// GetModuleFileNameW returns the length without the terminator, or the full buffer size when the
// path was cut short, so a length of 32768 counts as failure just like 0.
std::filesystem::path executable_path() {
    std::wstring buffer(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0 || length >= buffer.size()) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "executable path");
    }
    // Drops the unused null characters, which would otherwise become part of the path.
    buffer.resize(length);
    return std::filesystem::path(buffer);
}

std::filesystem::path create_private_folder(const std::filesystem::path& parent, const std::string& prefix) {
    // The user's temporary folder lies in the profile, which only this user may enter; a name that
    // exists already is never reused.
    for (int attempt = 0; attempt < 100; ++attempt) {
        LARGE_INTEGER counter{};
        QueryPerformanceCounter(&counter);
        // The process id keeps concurrent processes apart and the counter separates attempts:
        // prefix "upd-", process 412 and counter 9001 give "upd-412_9001".
        const std::wstring unique = std::to_wstring(GetCurrentProcessId()) + L"_" +
                                    std::to_wstring(static_cast<unsigned long long>(counter.QuadPart));
        const std::filesystem::path folder = parent / (path_from_utf8(prefix).wstring() + unique);
        // Creation fails if the name exists, so no separate check is needed. Without a security
        // descriptor the folder inherits its access rules from parent, which must therefore be
        // private itself.
        if (CreateDirectoryW(folder.c_str(), nullptr)) {
            return folder;
        }
        // Only a name clash is worth another attempt.
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            break;
        }
    }
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                            "private folder under " + path_to_utf8(parent));
}

// The attributes describe a link itself, not its target, so a junction or symbolic link to a
// folder gives false, as does a missing path.
bool is_private_folder(const std::filesystem::path& folder) {
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

bool sync_path_to_disk(const std::filesystem::path& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return false;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return true;  // NTFS journals its renames; a folder cannot be flushed here
    }
    // FlushFileBuffers needs write access, so a read-only file yields false. The reparse flag
    // opens a link itself should one replace the file after the attribute check.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    const bool flushed = FlushFileBuffers(file) != 0;
    CloseHandle(file);
    return flushed;
}

// No mask is applied: 0644 stays 0644.
unsigned usual_permissions(unsigned requested) {
    return requested;
}

}  // namespace tallyo::platform
