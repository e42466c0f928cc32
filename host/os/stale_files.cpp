/*
 * Cleans up what dead processes left behind, working only from names that carry a process id. Both
 * removal functions list one folder, keep entries with the expected prefix, let leading_pid read
 * the id after it and delete only when left_by_a_dead_process agrees. Errors are swallowed, so
 * cleanup never reports failure to its caller.
 */
#include "os/stale_files.h"

#include "os/platform.h"

#include <cstdlib>
#include <optional>
#include <string_view>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// The process id that text begins with (digits up to the end, or up to stop), if any.
std::optional<unsigned long> leading_pid(std::string_view text, char stop)
{
    std::size_t n = 0;
    while (n < text.size() && n < 12 && text[n] >= '0' && text[n] <= '9') {
        ++n;
    }
    // With stop '-', "812-0-55" gives 812; with stop '\0' the digits must fill the text, so "812x"
    // gives nothing. A 13th digit also fails here, as it is not stop.
    if (n == 0 || (n < text.size() && text[n] != stop) || (n == text.size() && stop != '\0')) {
        return std::nullopt;
    }
    return std::strtoul(std::string(text.substr(0, n)).c_str(), nullptr, 10);
}

bool left_by_a_dead_process(unsigned long pid)
{
    // The caller's own id never counts as dead, so its current outputs survive.
    return pid != current_process_id() && !process_is_running(pid);
}

}  // namespace

std::string temporary_output_name(const std::string& name, unsigned long pid)
{
    std::string hidden(".");
    hidden += name;
    hidden += ".tmp-";
    hidden += std::to_string(pid);
    return hidden;
}

void remove_stale_temporaries(const fs::path& final_name)
{
    std::string prefix = temporary_output_name(final_name.filename().string(), 0);
    prefix.pop_back();  // ".NAME.tmp-", without the 0
    std::error_code ec;
    const fs::path dir = final_name.parent_path().empty() ? fs::path(".") : final_name.parent_path();
    // A folder that cannot be opened sets ec and ends the loop before its first pass.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(prefix, 0) != 0) {
            continue;
        }
        const auto pid = leading_pid(std::string_view(name).substr(prefix.size()), '\0');
        std::error_code status_ec;
        // The link itself is examined, not its target, so a dangling link is still removed.
        const fs::file_status status = it->symlink_status(status_ec);
        if (pid && (fs::is_regular_file(status) || fs::is_symlink(status)) && left_by_a_dead_process(*pid)) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
    }
}

void remove_stale_private_dirs(const fs::path& base, const std::string& prefix)
{
    const std::string start = prefix + "-";
    std::error_code ec;
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(start, 0) != 0) {
            continue;
        }
        const auto pid = leading_pid(std::string_view(name).substr(start.size()), '-');
        std::error_code status_ec;
        // A symbolic link to a folder is not a directory here, so it stays.
        if (pid && fs::is_directory(it->symlink_status(status_ec)) && left_by_a_dead_process(*pid)) {
            std::error_code ignored;
            fs::remove_all(it->path(), ignored);
        }
    }
}
