// The platform calls that read the same on every system; the rest are in
// platform_posix.cpp and platform_win32.cpp.
#include "os/platform.h"

#include "os/stale_files.h"

#include <atomic>
#include <cstdlib>
#include <random>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;

// Tries up to 100 names, each made of the prefix, the process number, a counter shared by the
// process's threads and a random number below 1000000. The reason a try failed is not kept, so a
// temporary folder that cannot be written to ends in the same exception as 100 taken names.
fs::path make_private_temp_dir(const std::string& prefix)
{
    // create_directory fails when the name exists, so a name taken by anyone else (another
    // process, another run of this one) is skipped, never shared.
    static std::atomic<unsigned long> sequence{0};
    std::random_device entropy;
    const fs::path base = fs::temp_directory_path();
    remove_stale_private_dirs_once(base, prefix);  // of a simhost that was killed
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = private_dir_name(prefix, current_process_id(),
                                                  std::to_string(sequence++) + "-" + std::to_string(entropy() % 1000000u));
        const fs::path dir = base / name;
        std::error_code ec;
        if (fs::create_directory(dir, ec)) {
#ifndef _WIN32
            // create_directory leaves the mode to the umask, which commonly lets other users list
            // the folder.
            fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
#endif
            return dir;
        }
    }
    throw std::runtime_error("cannot create a private folder under " + base.string());
}

// The result is never empty and holds no blanks: "lab pc_2" becomes "lab-pc-2". The folder lock
// depends on this, as it writes the name as one word of its line and reads it back with >>.
std::string host_name()
{
    char name[256] = {};
#ifdef _WIN32
    DWORD size = sizeof name;
    const bool known = GetComputerNameA(name, &size) != 0;
#else
    // One byte is held back because gethostname need not end a truncated name with a zero; the
    // loop below stops at that byte.
    const bool known = gethostname(name, sizeof name - 1) == 0;
#endif
    std::string safe;
    for (const char* c = name; known && *c != '\0'; ++c) {
        const bool plain = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '.' ||
                           *c == '-';
        safe += plain ? *c : '-';
    }
    return safe.empty() ? "unknown-host" : safe;
}

// Folders are tried in PATH order and the first match wins; the path is empty when PATH is unset
// or nothing matches.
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
    // <= lets a trailing separator count as an empty entry, meaning the current folder: for
    // "/bin:" the second pass has start 5, equal to the size, and then start becomes 6 and the
    // loop ends.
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
                // A file without execute permission does not end the search; a later folder may
                // hold one that can run.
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

bool program_on_path(const std::string& name)
{
    return !find_on_path(name).empty();
}

const char* file_type_name(fs::file_type type)
{
    switch (type) {
    case fs::file_type::directory: return "a folder";
    case fs::file_type::character: return "a character device";
    case fs::file_type::block: return "a block device";
    case fs::file_type::fifo: return "a fifo";
    case fs::file_type::socket: return "a socket";
    default: return "not a regular file";
    }
}

// Empty for a regular file or a link to one, since status follows links; otherwise words to put
// after the path in a message, such as "is a folder".
std::string regular_file_problem(const fs::path& path)
{
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (fs::is_regular_file(status)) {
        return {};
    }
    if (!fs::exists(status)) {
        // A status that could not be read also counts as not existing, so ec tells a refused
        // access from a missing file.
        return ec && ec != std::errc::no_such_file_or_directory ? "cannot be read: " + ec.message() : "no such file";
    }
    const std::string kind = file_type_name(status.type());
    // Compares with the default text of file_type_name, so the two must change together.
    return kind == "not a regular file" ? kind : "is " + kind;
}
