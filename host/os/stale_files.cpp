#include "os/stale_files.h"

#include "os/platform.h"

#include <cstdlib>
#include <set>
#include <utility>
#include <optional>
#include <string_view>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Before the machine's name, at the end of a name: host_name() holds no '_', and gnuplot
// takes an output name of letters, digits, '.', '_' and '-' only.
constexpr char HOST_MARK = '_';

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

// Whether the maker of a name has ended: its machine (the name's end after HOST_MARK, none
// in the names of earlier versions) is this one, and its process is not running.
bool left_by_a_dead_process(unsigned long pid, std::string_view name)
{
    const std::size_t mark = name.rfind(HOST_MARK);
    if (mark != std::string_view::npos && name.substr(mark + 1) != host_name()) {
        return false;  // another machine's: its process number says nothing here
    }
    return pid != current_process_id() && !process_is_running(pid);
}

}  // namespace

std::string temporary_output_name(const std::string& name, unsigned long pid)
{
    std::string hidden(".");
    hidden += name;
    hidden += ".tmp-";
    hidden += std::to_string(pid);
    hidden += HOST_MARK;
    hidden += host_name();
    return hidden;
}

std::string private_dir_name(const std::string& prefix, unsigned long pid, const std::string& unique)
{
    std::string name = prefix;
    name += '-';
    name += std::to_string(pid);
    name += '-';
    name += unique;
    name += HOST_MARK;
    name += host_name();
    return name;
}

void remove_stale_temporaries(const fs::path& final_name)
{
    std::string prefix(".");
    prefix += final_name.filename().string();
    prefix += ".tmp-";
    std::error_code ec;
    const fs::path dir = final_name.parent_path().empty() ? fs::path(".") : final_name.parent_path();
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(prefix, 0) != 0) {
            continue;
        }
        const std::string_view rest = std::string_view(name).substr(prefix.size());
        const auto pid = leading_pid(rest, rest.find(HOST_MARK) == std::string_view::npos ? '\0' : HOST_MARK);
        std::error_code status_ec;
        const fs::file_status status = it->symlink_status(status_ec);
        if (pid && (fs::is_regular_file(status) || fs::is_symlink(status)) && left_by_a_dead_process(*pid, rest)) {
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
        const std::string_view rest = std::string_view(name).substr(start.size());
        const auto pid = leading_pid(rest, '-');
        std::error_code status_ec;
        if (pid && fs::is_directory(it->symlink_status(status_ec)) && left_by_a_dead_process(*pid, rest)) {
            std::error_code ignored;
            fs::remove_all(it->path(), ignored);
        }
    }
}

void remove_stale_private_dirs_once(const fs::path& base, const std::string& prefix)
{
    static std::set<std::pair<fs::path, std::string>> looked;
    if (looked.emplace(base, prefix).second) {
        remove_stale_private_dirs(base, prefix);
    }
}
