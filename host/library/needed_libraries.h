// Where the dynamic loader of an ELF system finds the libraries a shared object needs
// (DT_NEEDED), looked up from the files alone, never loading anything: a name with a slash
// is a path; any other name is looked for in the object's DT_RPATH (when it has no
// DT_RUNPATH), in LD_LIBRARY_PATH, in its DT_RUNPATH, then in the system's library folders
// (those /etc/ld.so.conf lists, and the default ones). $ORIGIN and ${ORIGIN} in a search path
// stand for the folder of the object itself. A file of the right name counts only if it is
// an ELF file of the object's class, byte order and machine, as the loader skips any other.
#pragma once

#include "library/file_bytes.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The places one object's needed libraries are looked for.
struct LibrarySearch {
    std::filesystem::path origin;                    // the object's folder, for $ORIGIN
    std::optional<std::string> rpath;                // DT_RPATH, colon-separated
    std::optional<std::string> runpath;              // DT_RUNPATH
    std::optional<std::string> ld_library_path;      // the environment's LD_LIBRARY_PATH
    std::vector<std::filesystem::path> system_dirs;  // system_library_dirs()
    unsigned elf_class = 0;                          // the object's, which a needed file must share
    unsigned elf_data = 0;
    unsigned elf_machine = 0;
};

struct NeededLibrary {
    std::string name;                           // as DT_NEEDED gives it
    std::optional<std::filesystem::path> path;  // where the loader finds it
    std::string via;                            // how: "RUNPATH $ORIGIN/lib", "a system folder", ...
    bool through_origin = false;                // found through a search path with $ORIGIN
    bool in_system_dir = false;
    std::string looked;                         // not found: where the loader looks, in words
};

// The search for the object in file whose facts are these (read_elf), in this environment.
LibrarySearch library_search(const std::filesystem::path& file, const LibraryFacts& facts);

NeededLibrary find_needed(const std::string& name, const LibrarySearch& where);

// The system's library folders for objects of this class and machine: those of ld_so_conf
// and the files it includes, then the loader's default ones (/lib and /usr/lib, with their
// multiarch and lib64 or lib32 forms).
std::vector<std::filesystem::path> system_library_dirs(unsigned elf_class, unsigned elf_machine,
                                                       const std::filesystem::path& ld_so_conf = "/etc/ld.so.conf");

// Every library the object needs, and, for those found outside the system's folders (the
// user's own), what they need in turn, as far as MAX_OBJECTS files.
struct NeedsCheck {
    static constexpr int MAX_OBJECTS = 64;
    std::vector<NeededLibrary> direct;
    struct Indirect {
        std::string needed_by;  // the file name of the library that needs it
        NeededLibrary library;
    };
    std::vector<Indirect> missing;  // needs of needed libraries that the loader will not find
};
NeedsCheck check_needs(const std::filesystem::path& file, const LibraryFacts& facts);

// The user's own libraries that the object in file makes the loader load: those of its
// needs, and theirs in turn, found outside the system's folders (through $ORIGIN, a RUNPATH,
// LD_LIBRARY_PATH), as far as NeedsCheck::MAX_OBJECTS files. None for a file that is not an
// ELF object.
std::vector<std::filesystem::path> own_libraries_loaded(const std::filesystem::path& file);
