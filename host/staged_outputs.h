// Output files that appear whole or not at all: each is written under a temporary name in
// the output folder and renamed to its real name only when the whole run has succeeded.
// Anything not committed is deleted, and a folder created for nothing is removed again.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

class StagedOutputs {
public:
    explicit StagedOutputs(std::filesystem::path dir);  // creates dir; throws std::runtime_error
    ~StagedOutputs();
    StagedOutputs(const StagedOutputs&) = delete;
    StagedOutputs& operator=(const StagedOutputs&) = delete;

    // The temporary path to write the file called name into.
    std::filesystem::path stage(const std::string& name);
    // A scratch file that is deleted, never committed.
    std::filesystem::path scratch(const std::string& name);

    // Gives up on one staged file: it is deleted and not committed.
    void discard(const std::string& name);

    // Renames every staged file to its real name; throws std::runtime_error.
    void commit();

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path final_path(const std::string& name) const { return dir_ / name; }

private:
    std::filesystem::path temporary_name(const std::string& name) const;

    std::filesystem::path dir_;
    bool created_dir_ = false;
    bool committed_ = false;
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> staged_;  // temporary, final
    std::vector<std::filesystem::path> scratch_;
};
