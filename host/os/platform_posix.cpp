// The platform calls on POSIX systems (Linux).
#include "os/platform.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

bool stderr_is_terminal()
{
    return isatty(STDERR_FILENO) == 1;
}

unsigned long current_process_id()
{
    return static_cast<unsigned long>(getpid());
}

bool process_is_running(unsigned long pid)
{
    // kill() takes 0 and negative numbers as process groups, so 0 is refused, and so is a number
    // that would not fit pid_t and could turn negative in the cast.
    if (pid == 0 || pid > static_cast<unsigned long>(std::numeric_limits<pid_t>::max())) {
        return false;
    }
    // Signal 0 delivers nothing and only checks that the process exists; EPERM means that it does,
    // but belongs to someone else.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

fs::path executable_path()
{
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path{} : self;
}

int run_program(const std::vector<std::string>& argv, const fs::path& working_dir)
{
    if (argv.empty()) {
        return -1;
    }
    std::vector<std::string> storage(argv);
    if (!working_dir.empty()) {
        // Found before the change of folder, so that a relative folder on PATH means what it
        // means here.
        const fs::path program = find_on_path(argv[0]);
        if (program.empty()) {
            return -1;
        }
        std::error_code ec;
        // An absolute name contains a slash, so posix_spawnp starts exactly this file and does not
        // search PATH again from the new folder.
        storage[0] = fs::absolute(program, ec).string();
    }
    // The pointers reach into the strings of storage, which must therefore stay unchanged until
    // the spawn.
    std::vector<char*> args;
    for (auto& a : storage) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!working_dir.empty()) {
        // The change of folder happens in the child only; this process stays where it is.
        posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
    }
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return -1;
    }
    int status = 0;
    // A caught signal can interrupt the wait, which is then taken up again so that the child is
    // still reaped.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    // A program ended by a signal has no exit status and gives -1, like one that did not start.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void replace_file(const fs::path& from, const fs::path& to, std::error_code& ec)
{
    ec.clear();
    fs::rename(from, to, ec);
}

void rename_no_replace(const fs::path& from, const fs::path& to, std::error_code& ec)
{
    ec.clear();
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return;
    }
    // Only these two errors mean that the flag is not supported; others, an existing target among
    // them, are final and go to the caller.
    if (errno != EINVAL && errno != ENOSYS) {
        ec.assign(errno, std::generic_category());
        return;
    }
    // A file system without the flag: the check leaves a moment in which a folder that
    // appears under the name would be replaced, if it is empty (a non-empty one fails).
    if (fs::exists(fs::symlink_status(to, ec)) && !ec) {
        ec = std::make_error_code(std::errc::file_exists);
        return;
    }
    // Looking up a free name can leave "no such file" in ec, which is the good case here.
    ec.clear();
    fs::rename(from, to, ec);
}

ResourceUse current_resource_use()
{
    ResourceUse use;
    if (DIR* fds = opendir("/proc/self/fd")) {
        long n = 0;
        while (const dirent* entry = readdir(fds)) {
            n += entry->d_name[0] != '.' ? 1 : 0;
        }
        closedir(fds);
        // With only the three standard streams open, the folder lists 0, 1, 2 and its own
        // descriptor: n is 4 and the result 3.
        use.open_files = n - 1;  // not the one reading the folder
    }
    {
        std::ifstream maps("/proc/self/maps");
        std::set<std::string> files;
        std::string line;
        long n = 0;
        while (std::getline(maps, line)) {
            ++n;
            const auto slash = line.find('/');
            if (slash != std::string::npos) {
                // The set keeps each path once, so a library mapped in four pieces adds four
                // mappings but one file.
                files.insert(line.substr(slash));
            }
        }
        // No lines means that maps could not be read, and both fields stay at -1.
        if (n > 0) {
            use.mappings = n;
            use.mapped_files = static_cast<long>(files.size());
        }
    }
    {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmRSS:", 0) == 0) {
                // strtol skips the blanks after the six characters of "VmRSS:" and stops at the
                // unit.
                use.rss_kib = std::strtol(line.c_str() + 6, nullptr, 10);
            }
        }
    }
    return use;
}
