// What simhost needs from the operating system besides loading libraries and running the
// library side (library/, side/): terminal detection, private temporary folders, the program's
// own path, starting a helper program, replacing a file or refusing to, and a look at the process's own
// resources. The calls are implemented in platform_posix.cpp and platform_win32.cpp.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

// True when stderr is an interactive terminal that can draw the progress bar. On Windows
// that is a console (not NUL, a pipe or a file) that takes the bar's escape sequences.
bool stderr_is_terminal();

// A new, empty folder under the system's temporary folder that no other process or run
// shares. Throws std::runtime_error when it cannot be created.
std::filesystem::path make_private_temp_dir(const std::string& prefix);

// Full path of the running executable, or an empty path when the system does not say.
std::filesystem::path executable_path();

// A number that tells this process apart from others running at the same time.
unsigned long current_process_id();

// This machine's name (on Windows the computer's name), as a part of a file name: any
// character but a letter, a digit, '.' or '-' written '-' (so that '_' can mark where it
// starts); "unknown-host" when the system does not say. Machines that share a folder tell their files apart by it, and a process
// number means something only on the machine it names.
std::string host_name();

// Is a process of that number running (or there, but not ours to look at)?
bool process_is_running(unsigned long pid);

// The first program of that name that the search path finds (on Windows name.exe or
// name.com in a folder of PATH), or an empty path.
std::filesystem::path find_on_path(const std::string& name);

// True when a program of that name can be started through the search path.
bool program_on_path(const std::string& name);

// "a folder", "a fifo", "a character device", "a block device", "a socket", or "not a
// regular file" for the rest: what a name is that cannot be read or written as a file.
const char* file_type_name(std::filesystem::file_type type);

// Why path cannot be read as a file, for a message: empty when it is a regular file (through
// any links), "no such file", or "is a folder" ("is a fifo", ...).
std::string regular_file_problem(const std::filesystem::path& path);

// Runs argv[0] (looked up on the search path) with the arguments argv[1..], without a
// shell, and waits for it; in working_dir when one is given. Returns its exit status, or -1
// when it could not be started. On Windows every argument reaches the program as it is
// here, spaces and quotes included.
int run_program(const std::vector<std::string>& argv, const std::filesystem::path& working_dir = {});

// Renames from to to, replacing a file of that name, in one step (rename(2); on Windows
// MoveFileEx with MOVEFILE_REPLACE_EXISTING). On failure ec says why, in the system's words
// (on Windows, for instance, that another program has the file open).
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec);

// Renames from (a file or a folder) to to in one step, only when nothing of that name exists:
// then ec is std::errc::file_exists and nothing has moved (renameat2 with RENAME_NOREPLACE,
// or on a file system without it a check just before rename(2); on Windows MoveFileEx
// without MOVEFILE_REPLACE_EXISTING).
void rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec);

// What resource use looks like from inside the process, to check that runs leave nothing
// behind. -1 where the platform does not say.
struct ResourceUse {
    long open_files = -1;    // file descriptors (Windows: handles)
    long mappings = -1;      // memory mappings
    long mapped_files = -1;  // distinct files mapped (libraries among them)
    long rss_kib = -1;       // resident memory
};
ResourceUse current_resource_use();
