// The operating-system facilities the engine needs, behind one small interface.
// posix/ and win32/ each implement it; nothing outside this folder calls the OS directly.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tallyo::platform {

// The engine's single-instance lock, held for one run and released on destruction or release().
class EngineLock {
  public:
    virtual ~EngineLock() = default;
    // Gives the lock up; safe to call more than once, never throws.
    virtual void release() noexcept = 0;
};

// Takes the lock `name` for this user: a named mutex in the logon session on Windows, an exclusive
// flock on a file in a folder of this user's own elsewhere. Gives nullptr while another holder (another
// process, or another lock object of this one) has it. The system drops it when the holder dies.
// Throws std::system_error when the lock cannot be created at all.
std::unique_ptr<EngineLock> acquire_engine_lock(const std::string& name);

// Switches standard output and error to UTF-8 and line buffering; failures are ignored.
void configure_utf8_stdio();

// The processes listening on the TCP `port` of this machine (any local address, IPv4 or IPv6),
// ascending and without repeats; 0 stands for a listener whose owner the system does not name (another
// user's process). Empty when nothing listens or the system will not say. Never throws.
std::vector<long> port_listeners(int port);

// Ends every process listening on the TCP `port` of this machine. Gives their process ids;
// an empty list when nothing listens. Never throws.
std::vector<long> kill_port_listeners(int port);

// The command line of another process as UTF-8 arguments, its program first; empty when it cannot be
// read (gone, or not ours to read). Never throws.
std::vector<std::string> process_arguments(long process_id);

// Ends the process at once, giving it no chance to clean up. False when there is no such process or
// the system refuses. Never throws.
bool end_process(long process_id);

// True when both paths name one existing file or folder, however they are spelt (other letters, a
// hard link, "..", a symbolic link); false for two files or when either is missing. Never throws.
bool same_file(const std::filesystem::path& left, const std::filesystem::path& right);

// True when the process runs with administrator rights the browser refuses to sandbox under (root).
bool running_as_root();

// This process's id.
long current_process_id();

// The user's home folder.
std::filesystem::path home_dir();

// The value of an environment variable, or an empty text when unset.
std::string environment_variable(const char* name);

// UTF-8 text to a path and back. Every file operation of the engine goes through these: a narrow
// std::string given to std::filesystem::path is read in the ANSI code page on Windows, which
// breaks Korean folder and file names.
std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);

// The program's arguments as UTF-8, the program's own name first. On Windows they come from the
// wide command line (argv is in the ANSI code page there); elsewhere argv is already UTF-8.
std::vector<std::string> utf8_arguments(int argc, char** argv);

// Forces the data written to an open file descriptor onto the disk. False when the system refuses.
bool sync_file_to_disk(int file_descriptor);

// Waits until the process `process_id` no longer runs (a zombie counts as ended), looking every
// `poll_interval`, for at most `limit`. True when it ended; false when the limit passed first.
// A process id below 1 names no process and counts as ended.
bool wait_for_process_exit(long process_id, std::chrono::milliseconds limit,
                           std::chrono::milliseconds poll_interval);

// Starts `program` (a bare name is looked up on PATH) with `arguments` in `working_dir`, detached: no console
// window, no inherited handles, never waited for. Gives its process id. Throws std::system_error when it
// cannot be started.
long start_detached_process(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                            const std::filesystem::path& working_dir);

// Opens `file` with the system's default action for its type (an installer runs). Throws
// std::system_error when the system refuses.
void open_with_default_action(const std::filesystem::path& file);

}  // namespace tallyo::platform

namespace tallyo::platform {

// The running program's own file.
std::filesystem::path executable_path();

// A new folder under `parent` named `prefix` plus a random part, that only this user may enter
// (made fresh: never one that existed before, so nothing another user planted is inside). Throws
// std::system_error.
std::filesystem::path create_private_folder(const std::filesystem::path& parent, const std::string& prefix);

// True when `folder` is a folder of this user, not a link, that no other user may change or enter.
bool is_private_folder(const std::filesystem::path& folder);

// Forces a file's data, or a folder's entries (a rename inside it), onto the disk, without
// following a link at `path`. False when the system refuses.
bool sync_path_to_disk(const std::filesystem::path& path);

// The permission bits this user's new files get when a program asks for `requested` (the umask
// applied); on systems without such bits, `requested`.
unsigned usual_permissions(unsigned requested);

}  // namespace tallyo::platform
