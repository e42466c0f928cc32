/*
 * Turns a relative name into a canonical path in two stages: the text is checked part by part,
 * then the path is resolved on disk and compared with the root. The second stage is needed because
 * a name with harmless parts can still be a link that leads out of the root.
 */
#include "view/folder_files.h"

namespace fs = std::filesystem;

namespace {

bool acceptable_parts(std::string_view relative)
{
    if (relative.empty() || relative.front() == '/' || relative.find('\0') != std::string_view::npos ||
        relative.find('\\') != std::string_view::npos) {
        return false;
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = relative.find('/', start);
        const std::string_view part = relative.substr(start, slash == std::string_view::npos ? slash : slash - start);
        // An empty part covers both "a//b" and a trailing slash, as in "a/".
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        if (slash == std::string_view::npos) {
            return true;
        }
        start = slash + 1;
    }
}

bool inside(const fs::path& root, const fs::path& real)
{
    const std::string r = root.string();
    const std::string p = real.string();
    // The separator test keeps siblings out: with root /a/run, /a/run2 has the same prefix but '2'
    // where a '/' must be. A root of "/" already ends in one.
    return p == r || (p.size() > r.size() && p.compare(0, r.size(), r) == 0 && (r.back() == '/' || p[r.size()] == '/'));
}

}  // namespace

std::optional<fs::path> entry_in_folder(const fs::path& root, std::string_view relative, FolderEntry kind)
{
    if (!acceptable_parts(relative)) {
        return std::nullopt;
    }
    std::error_code ec;
    const fs::path real = fs::canonical(root / fs::path(relative), ec);
    if (ec || !inside(root, real)) {
        return std::nullopt;
    }
    const fs::file_status status = fs::status(real, ec);
    if (ec || (kind == FolderEntry::file ? !fs::is_regular_file(status) : !fs::is_directory(status))) {
        return std::nullopt;
    }
    return real;
}
