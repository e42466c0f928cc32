// Output files that appear whole or not at all: each is written under a temporary name in
// the output folder and renamed to its real name only when the whole run has succeeded.
// Anything not committed is deleted, and a folder created for nothing is removed again.
// An output name that is a symbolic link is written through it: the file is staged beside
// the link's target and renamed onto the target, so the link stays. A name that exists as
// anything but a regular file (a device, a fifo, a folder) is refused before anything is
// written: renaming over it would replace the device or fifo with a plain file.
// check_names finds such names before a run starts.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

// An output name that cannot be replaced by a file: bad input, nothing written.
class OutputRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class StagedOutputs {
public:
    explicit StagedOutputs(std::filesystem::path dir);  // creates dir; throws std::runtime_error

    // Throws OutputRefused, as stage would, for the first of names that could not be
    // written in dir (or when dir exists and is not a folder); creates and writes nothing.
    static void check_names(const std::filesystem::path& dir, const std::vector<std::string>& names);
    ~StagedOutputs();
    StagedOutputs(const StagedOutputs&) = delete;
    StagedOutputs& operator=(const StagedOutputs&) = delete;

    // The temporary path to write the file called name into. Throws OutputRefused when
    // dir/name exists and is not a regular file or a link to one (or to nothing yet).
    std::filesystem::path stage(const std::string& name);
    // A scratch file that is deleted, never committed.
    std::filesystem::path scratch(const std::string& name);

    // Gives up on one staged file: it is deleted and not committed.
    void discard(const std::string& name);

    // Moves what was written for name to be committed as new_name instead (a trace that
    // becomes NAME.partial.EXT). The two may lie on different file systems when name is a
    // link: then the file is copied. Throws std::runtime_error.
    void rename_staged(const std::string& name, const std::string& new_name);

    // An earlier run's file called name, not written by this one, goes: a regular file is
    // removed, and so is the file a link of that name points to, while the link stays.
    // Nothing else (a folder, a fifo) is touched.
    void remove_stale(const std::string& name) const;

    // Renames every staged file to its real name; throws std::runtime_error.
    void commit();

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path final_path(const std::string& name) const { return dir_ / name; }

private:
    static std::filesystem::path temporary_name(const std::filesystem::path& final_name);
    // Where the file called name in dir really goes: dir/name, or a link's target. Throws
    // OutputRefused when that is not a regular file or a name for a new one.
    static std::filesystem::path write_target(const std::filesystem::path& dir, const std::string& name);

    std::filesystem::path dir_;
    bool created_dir_ = false;
    bool committed_ = false;
    struct Staged {
        std::string name;
        std::filesystem::path temporary;
        std::filesystem::path final_name;  // dir/name, or the target of a link of that name
    };
    std::vector<Staged> staged_;
    std::vector<std::filesystem::path> scratch_;
};
