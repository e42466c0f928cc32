// The dynamic loader's search, as needed_libraries.h describes it.
#include "library/needed_libraries.h"

#include "library/elf_reader.h"
#include "library/library_file.h"

#include <cstdlib>
#include <fstream>
#include <set>
#include <system_error>

#ifndef _WIN32
#include <fnmatch.h>
#endif

namespace fs = std::filesystem;

namespace {

// Included files of ld.so.conf, nested no deeper than this.
constexpr int MAX_CONF_DEPTH = 8;

// Splits at both ':' and ';' and keeps empty entries, since expand turns an empty one into the
// current folder: "a::b" gives "a", "" and "b", and an empty text gives one empty entry, not none.
std::vector<std::string> split_path_list(const std::string& text)
{
    std::vector<std::string> entries;
    std::string entry;
    for (const char c : text) {
        if (c == ':' || c == ';') {
            entries.push_back(entry);
            entry.clear();
        } else {
            entry += c;
        }
    }
    entries.push_back(entry);
    return entries;
}

// $ORIGIN and ${ORIGIN} replaced by origin; empty when the entry holds another dynamic
// string token ($LIB, $PLATFORM), which this search does not know. An empty entry is the
// current folder, as the loader takes it.
std::optional<fs::path> expand(const std::string& entry, const fs::path& origin, bool& through_origin)
{
    // With origin /opt/app, "$ORIGIN/../lib" becomes /opt/app/../lib, which is not normalised.
    // through_origin is only ever set to true here, so the caller must pass it in as false for
    // each entry.
    std::string text = entry;
    for (const std::string token : {"${ORIGIN}", "$ORIGIN"}) {
        for (auto at = text.find(token); at != std::string::npos; at = text.find(token)) {
            text.replace(at, token.size(), origin.string());
            through_origin = true;
        }
    }
    if (text.find('$') != std::string::npos) {
        return std::nullopt;
    }
    return text.empty() ? fs::path(".") : fs::path(text);
}

// An ELF file of the object's class, byte order and machine: the loader skips any other.
bool matches(const fs::path& file, const LibrarySearch& where)
{
    std::error_code ec;
    // Tested before opening, because opening a fifo could block. Symbolic links are followed, so a
    // link to a library counts.
    if (!fs::is_regular_file(file, ec)) {
        return false;
    }
    std::ifstream in(file, std::ios::binary);
    // Twenty bytes reach just past e_machine: the magic is at 0 to 3, the class at 4, the byte
    // order at 5 and e_machine at 18 and 19. A shorter file fails the read and does not match.
    unsigned char head[20] = {};
    if (!in.read(reinterpret_cast<char*>(head), sizeof head)) {
        return false;
    }
    if (head[0] != 0x7f || head[1] != 'E' || head[2] != 'L' || head[3] != 'F') {
        return false;
    }
    // e_machine is stored in the file's own byte order: the bytes 3e 00 mean 62 in a little-endian
    // file, while byte order 2 makes the first byte the high one.
    const unsigned machine = head[5] == 2 ? (head[18] << 8 | head[19]) : (head[18] | head[19] << 8);
    return head[4] == where.elf_class && head[5] == where.elf_data && machine == where.elf_machine;
}

// Appends folders in the order of the lines, with an include line replaced on the spot by the
// folders of its files, since find_needed takes the first match. A file that cannot be opened
// gives no lines and adds nothing.
void read_conf(const fs::path& conf, int depth, std::vector<fs::path>& dirs)
{
    std::ifstream in(conf);
    std::string line;
    // The first file has depth 0, so depths 0 to 7 are read and depth 8 is not. This bound is what
    // stops a file that includes itself.
    while (depth < MAX_CONF_DEPTH && std::getline(in, line)) {
        if (const auto hash = line.find('#'); hash != std::string::npos) {
            line.erase(hash);
        }
        std::vector<std::string> words;
        std::string word;
        // The added space ends the last word of the line, which would otherwise never be stored.
        for (const char c : line + " ") {
            if (c == ' ' || c == '\t' || c == ',' || c == ':' || c == '\r') {
                if (!word.empty()) {
                    words.push_back(word);
                }
                word.clear();
            } else {
                word += c;
            }
        }
        if (words.empty() || words[0] == "hwcap") {
            continue;
        }
        if (words[0] != "include") {
            dirs.insert(dirs.end(), words.begin(), words.end());
            continue;
        }
#ifndef _WIN32
        for (std::size_t i = 1; i < words.size(); ++i) {
            fs::path pattern(words[i]);
            if (pattern.is_relative()) {
                pattern = conf.parent_path() / pattern;
            }
            std::set<fs::path> included;  // in name order, as glob gives them
            std::error_code ec;
            // Only the last part of the pattern may hold wildcards; the folder before it is taken
            // literally. A folder that cannot be listed sets ec and adds nothing.
            for (fs::directory_iterator it(pattern.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
                if (fnmatch(pattern.filename().c_str(), it->path().filename().c_str(), 0) == 0) {
                    included.insert(it->path());
                }
            }
            for (const fs::path& file : included) {
                read_conf(file, depth + 1, dirs);
            }
        }
#endif
    }
}

// The loader's own folders after those of its configuration.
std::vector<fs::path> default_dirs(unsigned elf_class, unsigned elf_machine)
{
    // For class 2 and machine 62 the result is /lib/x86_64-linux-gnu, /usr/lib/x86_64-linux-gnu,
    // /lib64, /usr/lib64, /lib, /usr/lib. A machine not named here just goes without the multiarch
    // pair.
    const char* multiarch = elf_machine == 62 ? "x86_64-linux-gnu"
                          : elf_machine == 3 ? "i386-linux-gnu"
                          : elf_machine == 183 ? "aarch64-linux-gnu"
                                               : nullptr;
    std::vector<fs::path> dirs;
    if (multiarch != nullptr) {
        dirs.push_back(fs::path("/lib") / multiarch);
        dirs.push_back(fs::path("/usr/lib") / multiarch);
    }
    const char* wide = elf_class == 2 ? "64" : "32";
    dirs.push_back(std::string("/lib") + wide);
    dirs.push_back(std::string("/usr/lib") + wide);
    dirs.push_back("/lib");
    dirs.push_back("/usr/lib");
    return dirs;
}

// One folder to try, with what find_needed copies into its result when the library turns up there.
struct Place {
    fs::path dir;
    std::string via;
    bool through_origin = false;
    bool system = false;
};

// Adds the entries of one search path to places, to be searched, and to looked, the wording used
// when nothing is found. An absent list adds nothing; an entry that expand refuses is only
// mentioned in looked.
void add_search_path(const std::optional<std::string>& list, const std::string& label, const fs::path& origin,
                     std::vector<Place>& places, std::vector<std::string>& looked)
{
    if (!list) {
        return;
    }
    for (const std::string& entry : split_path_list(*list)) {
        bool through_origin = false;
        const auto dir = expand(entry, origin, through_origin);
        if (!dir) {
            looked.push_back(label + " " + entry + " (not looked in: simhost does not expand that token)");
            continue;
        }
        places.push_back({*dir, label + " " + entry, through_origin, false});
        looked.push_back(label + " " + entry + (through_origin ? " = " + dir->string() : std::string()));
    }
}

}  // namespace

LibrarySearch library_search(const fs::path& file, const LibraryFacts& facts)
{
    LibrarySearch where;
    std::error_code ec;
    // Made absolute first, because a bare "libx.so" has an empty parent path and $ORIGIN would
    // then stand for nothing.
    const fs::path absolute = fs::absolute(file, ec);
    where.origin = (ec ? file : absolute).parent_path();
    where.rpath = facts.rpath;
    where.runpath = facts.runpath;
    // A variable that is set but empty counts as unset; passed on, it would split into one empty
    // entry and add the current folder.
    if (const char* env = std::getenv("LD_LIBRARY_PATH"); env != nullptr && *env != '\0') {
        where.ld_library_path = env;
    }
    where.system_dirs = system_library_dirs(facts.elf_class, facts.elf_machine);
    where.elf_class = facts.elf_class;
    where.elf_data = facts.elf_data;
    where.elf_machine = facts.elf_machine;
    return where;
}

std::vector<fs::path> system_library_dirs(unsigned elf_class, unsigned elf_machine, const fs::path& ld_so_conf)
{
    std::vector<fs::path> dirs;
    read_conf(ld_so_conf, 0, dirs);
    for (const fs::path& dir : default_dirs(elf_class, elf_machine)) {
        dirs.push_back(dir);
    }
    return dirs;
}

NeededLibrary find_needed(const std::string& name, const LibrarySearch& where)
{
    NeededLibrary needed;
    needed.name = name;
    if (name.find('/') != std::string::npos) {
        // A relative path is resolved against the working folder of this process, not against
        // where.origin.
        if (matches(name, where)) {
            needed.path = fs::path(name);
            needed.via = "its own path";
        } else {
            needed.looked = "the path itself";
        }
        return needed;
    }
    std::vector<Place> places;
    std::vector<std::string> looked;
    // An RPATH counts only without a RUNPATH, and goes before LD_LIBRARY_PATH, whereas a RUNPATH
    // goes after it. The order of these calls is the search order.
    if (!where.runpath) {
        add_search_path(where.rpath, "RPATH", where.origin, places, looked);
    }
    add_search_path(where.ld_library_path, "LD_LIBRARY_PATH", where.origin, places, looked);
    add_search_path(where.runpath, "RUNPATH", where.origin, places, looked);
    for (const fs::path& dir : where.system_dirs) {
        places.push_back({dir, "a system folder", false, true});
    }
    looked.push_back("the system's library folders (/etc/ld.so.conf and the default ones)");
    // The first match wins; a file of the right name but the wrong class or machine is passed over
    // and the search goes on.
    for (const Place& place : places) {
        const fs::path candidate = place.dir / name;
        if (matches(candidate, where)) {
            needed.path = candidate;
            needed.via = place.via;
            needed.through_origin = place.through_origin;
            needed.in_system_dir = place.system;
            return needed;
        }
    }
    for (std::size_t i = 0; i < looked.size(); ++i) {
        needed.looked += (i == 0 ? "" : ", ") + looked[i];
    }
    return needed;
}

NeedsCheck check_needs(const fs::path& file, const LibraryFacts& facts)
{
    NeedsCheck check;
    const LibrarySearch search = library_search(file, facts);
    for (const std::string& name : facts.needs) {
        // Names not found are kept too, with path empty and looked filled in.
        check.direct.push_back(find_needed(name, search));
    }
    // The user's own libraries, found outside the system's folders: what they need, in turn.
    std::set<fs::path> seen;
    std::vector<NeededLibrary> pending;
    for (const NeededLibrary& n : check.direct) {
        if (n.path && !n.in_system_dir) {
            pending.push_back(n);
        }
    }
    // seen counts each distinct file taken up, even one that then cannot be read, so the limit
    // bounds the work as well as the results.
    while (!pending.empty() && static_cast<int>(seen.size()) < NeedsCheck::MAX_OBJECTS) {
        const NeededLibrary current = pending.back();
        pending.pop_back();
        std::error_code ec;
        const fs::path canonical = fs::weakly_canonical(*current.path, ec);
        // Comparing canonical paths makes two links to one file count once, and ends cycles of
        // libraries that need each other.
        if (!seen.insert(ec ? *current.path : canonical).second) {
            continue;
        }
        const LibraryBytes bytes = read_library_file(*current.path, MAX_LIBRARY_BYTES);
        // Oversized data is cut off at the limit, so its tables could not be relied on.
        if (!bytes.problem.empty() || bytes.too_large) {
            continue;
        }
        LibraryFacts inner;
        try {
            inner = read_elf(bytes.data);
        } catch (const InspectDamaged&) {
            continue;  // the loader will say what it makes of it
        }
        // Each library is searched for with its own RPATH, RUNPATH and folder, not those of the
        // object that needed it.
        const LibrarySearch inner_search = library_search(*current.path, inner);
        for (const std::string& name : inner.needs) {
            const NeededLibrary n = find_needed(name, inner_search);
            if (!n.path) {
                check.missing.push_back({current.path->filename().string(), n});
            } else if (!n.in_system_dir) {
                pending.push_back(n);
            }
        }
    }
    return check;
}

std::vector<fs::path> own_libraries_loaded(const fs::path& file)
{
    std::vector<fs::path> found;
    std::set<fs::path> seen;
    // The object itself is the first entry, so it takes one of the MAX_OBJECTS places and a cycle
    // leading back to it is dropped through seen.
    std::vector<fs::path> pending{file};
    while (!pending.empty() && static_cast<int>(seen.size()) < NeedsCheck::MAX_OBJECTS) {
        const fs::path current = pending.back();
        pending.pop_back();
        std::error_code ec;
        const fs::path canonical = fs::weakly_canonical(current, ec);
        if (!seen.insert(ec ? current : canonical).second) {
            continue;
        }
        // Listed before it is read, so a library that turns out unreadable or damaged is still
        // reported.
        if (current != file) {
            found.push_back(current);
        }
        const LibraryBytes bytes = read_library_file(current, MAX_LIBRARY_BYTES);
        // The starting file may be of any kind, so the magic is checked before read_elf; the files
        // queued later have already passed matches.
        if (!bytes.problem.empty() || bytes.too_large || file_kind(bytes.data) != FileKind::elf) {
            continue;
        }
        LibraryFacts facts;
        try {
            facts = read_elf(bytes.data);
        } catch (const std::exception&) {
            continue;  // not an ELF object, or a damaged one: the loader will say what it makes of it
        }
        const LibrarySearch search = library_search(current, facts);
        for (const std::string& name : facts.needs) {
            const NeededLibrary n = find_needed(name, search);
            if (n.path && !n.in_system_dir) {
                pending.push_back(*n.path);
            }
        }
    }
    return found;
}
