// The files a sweep's cases read besides the scenario: the controller library
// (module.library), the user's own libraries it makes the loader load (through $ORIGIN, a
// RUNPATH, LD_LIBRARY_PATH), a csv reference (reference.file) and a netlist (spice.netlist)
// with the files it includes, each with its state (its size and a hash of its bytes). They
// are kept beside the results (sweep-state/inputs.txt), so that a resume notices a library
// rebuilt or an input file edited since the cases that read it ran: those results would not
// be what the same cases give now. A file that only cases without a
// result read may change (a library mended after its cases crashed): they run with it.
#pragma once

#include "sweep/case_space.h"
#include "sweep/result_store.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The key of a library that a module.library loads.
inline constexpr const char* LOADED_LIBRARY_KEY = "loaded by module.library";
// The key of a file that a spice.netlist includes.
inline constexpr const char* INCLUDED_FILE_KEY = "included by spice.netlist";

struct InputFile {
    std::string key;                  // module.library, reference.file, spice.netlist, LOADED_LIBRARY_KEY or INCLUDED_FILE_KEY
    std::filesystem::path path;       // as the cases' scenarios resolve it
    std::optional<std::size_t> axis;  // the axis whose value names it, none when every case reads it
    std::size_t value = 0;            // that axis's value index
    std::string state;                // "1234 bytes, fnv1a64 0123456789abcdef", or why it cannot be read
    std::string identity;             // the file the path names when it was hashed (file_identity)
};

// The files the cases read, with their state now. Loads the scenario once, and once per
// value of an axis on module.library, reference.file, reference.kind, spice.netlist or
// plant.kind.
std::vector<InputFile> input_files(const CaseSpace& space);

// The state of a file: its size and a 64-bit FNV-1a hash of its bytes, read a block at a
// time; "missing" or "cannot be read: ..." when it cannot be read.
std::string file_state(const std::filesystem::path& file);

// Which file a path names and when it was last changed, cheap to look at: its device and
// inode, size, and change and modification times; empty when it cannot be looked at. A file
// written in place, or another renamed over the name, has another identity.
std::string file_identity(const std::filesystem::path& file);

// Whether a case reads the file.
bool case_reads(const CaseSpace& space, const InputFile& file, std::int64_t case_number);

// Holds the files now to those kept with the store's results: throws StoreMismatch naming
// the first file that changed (its key, path, and how) when a case with a kept result read
// it; otherwise keeps the files as they are now.
void check_input_files(const CaseSpace& space, const ResultStore& store, const std::vector<InputFile>& now);

// The files as sweep-state/inputs.txt keeps them (without their identity).
std::vector<InputFile> kept_input_files(const std::filesystem::path& state_dir);

// For a Slurm task: the first of the files its cases read that is no longer as the
// submission kept it, said in a line; empty when none changed.
std::string changed_input_file(const CaseSpace& space, const std::filesystem::path& state_dir,
                               const std::vector<std::int64_t>& cases);

// The sweep's files while its cases run: each case must run the files the sweep's record
// names (the states of check_input_files). look() is cheap while nothing changed (a stat of
// each file); a file of another identity is hashed again: with other bytes it has changed,
// and the sweep stops, since the cases that read it from then on would run another file; with
// the same bytes (a rebuild that made the same library) it was replaced, and the cases
// running while it was are run again, as one may have loaded the file while it was written.
class InputWatch {
public:
    explicit InputWatch(std::vector<InputFile> files) : files_(std::move(files)) {}

    // Looks at the files again.
    void look();
    // Counts the replacements seen so far: a case that started at another count than it
    // ended at ran while a file was replaced.
    std::uint64_t replacements() const { return replacements_; }
    // The first file that changed, how, in a line; empty while none did.
    const std::string& changed() const { return changed_; }

private:
    std::vector<InputFile> files_;
    std::uint64_t replacements_ = 0;
    std::string changed_;
};
