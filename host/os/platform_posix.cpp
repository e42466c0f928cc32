// The platform calls on POSIX systems (Linux).
#include "os/platform.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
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

fs::path executable_path()
{
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path{} : self;
}

int run_program(const std::vector<std::string>& argv)
{
    if (argv.empty()) {
        return -1;
    }
    std::vector<char*> args;
    std::vector<std::string> storage(argv);
    for (auto& a : storage) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void replace_file(const fs::path& from, const fs::path& to, std::error_code& ec)
{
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
                files.insert(line.substr(slash));
            }
        }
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
                use.rss_kib = std::strtol(line.c_str() + 6, nullptr, 10);
            }
        }
    }
    return use;
}
