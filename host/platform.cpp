#include "platform.h"

#include <atomic>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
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
    // _isatty is also true for NUL and other character devices: ask for the console instead.
    // The bar ends with an escape sequence, which a console shows as written unless virtual
    // terminal processing is on (Windows 10 and later; older consoles get no bar).
    const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || GetConsoleMode(handle, &mode) == 0) {
        return false;
    }
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
           SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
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

namespace {

// The first file that PATH finds for the program name, or an empty path.
fs::path find_on_path(const std::string& name)
{
    const char* path = std::getenv("PATH");
    if (path == nullptr) {
        return {};
    }
#ifdef _WIN32
    const char separator = ';';
    const std::vector<std::string> suffixes{".exe", ".com"};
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
                return candidate;
#else
                if (access(candidate.c_str(), X_OK) == 0) {
                    return candidate;
                }
#endif
            }
        }
        start = end + 1;
    }
    return {};
}

#ifdef _WIN32
// One argument of a command line as the C runtime's parser splits it again: quoted when it
// is empty or holds a blank or a quote; a quote inside, and the backslashes right before a
// quote, escaped with backslashes.
std::wstring command_line_argument(const std::wstring& arg)
{
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        return arg;
    }
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(2 * backslashes, L'\\');
    out += L'"';
    return out;
}
#endif

}  // namespace

bool program_on_path(const std::string& name)
{
    return !find_on_path(name).empty();
}

int run_program(const std::vector<std::string>& argv)
{
    if (argv.empty()) {
        return -1;
    }
#ifdef _WIN32
    // The program as PATH finds it, named in full: CreateProcess on its own would look in the
    // current folder first. Arguments are converted as paths are, so that a path passed on
    // as text names the same file.
    const fs::path program = find_on_path(argv[0]);
    if (program.empty()) {
        return -1;
    }
    std::wstring command_line;
    try {
        command_line = command_line_argument(program.wstring());
        for (std::size_t i = 1; i < argv.size(); ++i) {
            command_line += L' ' + command_line_argument(fs::path(argv[i]).wstring());
        }
    } catch (const std::exception&) {
        return -1;  // an argument that is not valid text
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                       &process) == 0) {
        return -1;
    }
    CloseHandle(process.hThread);
    DWORD status = 0;
    const bool finished = WaitForSingleObject(process.hProcess, INFINITE) == WAIT_OBJECT_0 &&
                          GetExitCodeProcess(process.hProcess, &status) != 0;
    CloseHandle(process.hProcess);
    return finished ? static_cast<int>(status) : -1;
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

void replace_file(const fs::path& from, const fs::path& to, std::error_code& ec)
{
    ec.clear();
#ifdef _WIN32
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) == 0) {
        ec.assign(static_cast<int>(GetLastError()), std::system_category());
    }
#else
    fs::rename(from, to, ec);
#endif
}
