#include "platform.h"

#include <atomic>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace fs = std::filesystem;

bool stderr_is_terminal()
{
#ifdef _WIN32
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(STDERR_FILENO) == 1;
#endif
}

unsigned long current_process_id()
{
#ifdef _WIN32
    return static_cast<unsigned long>(GetCurrentProcessId());
#else
    return static_cast<unsigned long>(getpid());
#endif
}

fs::path make_private_temp_dir(const std::string& prefix)
{
    // create_directory fails when the name exists, so a name taken by anyone else (another
    // process, another run of this one) is skipped, never shared.
    static std::atomic<unsigned long> sequence{0};
    std::random_device entropy;
    const fs::path base = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = prefix + "-" + std::to_string(current_process_id()) + "-" +
                                 std::to_string(sequence++) + "-" + std::to_string(entropy() % 1000000u);
        const fs::path dir = base / name;
        std::error_code ec;
        if (fs::create_directory(dir, ec)) {
#ifndef _WIN32
            fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
#endif
            return dir;
        }
    }
    throw std::runtime_error("cannot create a private folder under " + base.string());
}

fs::path executable_path()
{
#ifdef _WIN32
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) {
            return {};
        }
        if (n < buffer.size()) {
            buffer.resize(n);
            return fs::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
#else
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path{} : self;
#endif
}

bool program_on_path(const std::string& name)
{
    const char* path = std::getenv("PATH");
    if (path == nullptr) {
        return false;
    }
#ifdef _WIN32
    const char separator = ';';
    const std::vector<std::string> suffixes{".exe", ".com", ""};
#else
    const char separator = ':';
    const std::vector<std::string> suffixes{""};
#endif
    std::string entries(path);
    std::size_t start = 0;
    while (start <= entries.size()) {
        std::size_t end = entries.find(separator, start);
        if (end == std::string::npos) {
            end = entries.size();
        }
        const fs::path dir = entries.substr(start, end - start);
        for (const auto& suffix : suffixes) {
            std::error_code ec;
            const fs::path candidate = (dir.empty() ? fs::path(".") : dir) / (name + suffix);
            if (fs::is_regular_file(candidate, ec)) {
#ifdef _WIN32
                return true;
#else
                if (access(candidate.c_str(), X_OK) == 0) {
                    return true;
                }
#endif
            }
        }
        start = end + 1;
    }
    return false;
}

int run_program(const std::vector<std::string>& argv)
{
    if (argv.empty()) {
        return -1;
    }
#ifdef _WIN32
    std::vector<const char*> args;
    for (const auto& a : argv) {
        args.push_back(a.c_str());
    }
    args.push_back(nullptr);
    const intptr_t status = _spawnvp(_P_WAIT, args[0], args.data());
    return status < 0 ? -1 : static_cast<int>(status);
#else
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
#endif
}
