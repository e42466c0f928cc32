// The platform calls on Windows.
#include "os/platform.h"

#include <windows.h>

namespace fs = std::filesystem;

namespace {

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
}  // namespace

bool process_is_running(unsigned long pid)
{
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) {
        return GetLastError() != ERROR_INVALID_PARAMETER;  // no such process; otherwise there, but not ours
    }
    DWORD status = 0;
    const bool running = GetExitCodeProcess(process, &status) != 0 && status == STILL_ACTIVE;
    CloseHandle(process);
    return running;
}

bool stderr_is_terminal()
{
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
}

unsigned long current_process_id()
{
    return static_cast<unsigned long>(GetCurrentProcessId());
}

fs::path executable_path()
{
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
}

int run_program(const std::vector<std::string>& argv, const fs::path& working_dir)
{
    if (argv.empty()) {
        return -1;
    }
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
    const wchar_t* folder = working_dir.empty() ? nullptr : working_dir.c_str();
    if (CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, folder, &startup,
                       &process) == 0) {
        return -1;
    }
    CloseHandle(process.hThread);
    DWORD status = 0;
    const bool finished = WaitForSingleObject(process.hProcess, INFINITE) == WAIT_OBJECT_0 &&
                          GetExitCodeProcess(process.hProcess, &status) != 0;
    CloseHandle(process.hProcess);
    return finished ? static_cast<int>(status) : -1;
}

void replace_file(const fs::path& from, const fs::path& to, std::error_code& ec)
{
    ec.clear();
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) == 0) {
        ec.assign(static_cast<int>(GetLastError()), std::system_category());
    }
}

void rename_no_replace(const fs::path& from, const fs::path& to, std::error_code& ec)
{
    ec.clear();
    if (MoveFileExW(from.c_str(), to.c_str(), 0) == 0) {
        const DWORD error = GetLastError();
        if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
            ec = std::make_error_code(std::errc::file_exists);
        } else {
            ec.assign(static_cast<int>(error), std::system_category());
        }
    }
}

ResourceUse current_resource_use()
{
    ResourceUse use;
    DWORD handles = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &handles)) {
        use.open_files = static_cast<long>(handles);
    }
    return use;
}
