// simhost new NAME: a folder NAME/ with a controller of one's own to start from, its CMake
// project and a scenario that runs it (the files of examples/pi-controller/, renamed).
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

struct ProjectFile {
    std::string name;  // a file name, no folder
    std::string text;
};

// Empty when name can name a project (the folder, the CMake project and the library file),
// else the rule it breaks, to print.
std::string project_name_problem(std::string_view name);

// The template's files for a project called name: the template's project name replaced, and
// its find_package(simuser) pointed at package_dir, unless that is empty.
std::vector<ProjectFile> project_files(std::string_view name, const std::filesystem::path& package_dir);

// Writes the files into the new folder `folder`, all or none: into a temporary folder
// beside it first, renamed into place only if nothing is called `folder` by then.
enum class FolderWrite { written, exists, failed };
struct FolderWriteResult {
    FolderWrite outcome = FolderWrite::written;
    std::string problem;  // what failed, naming the file, when outcome is failed
};
FolderWriteResult write_new_folder(const std::filesystem::path& folder, const std::vector<ProjectFile>& files);

// simhost new: the project NAME written into parent/NAME, hinted at this simhost's package
// (os/installation.h), and the commands that build and run it printed on out. Returns the
// exit status: 0 written, 1 a file could not be written, 2 a bad name or the folder exists;
// nothing is written unless the status is 0.
int new_project(std::string_view name, const std::filesystem::path& parent, const std::filesystem::path& package_dir,
                std::ostream& out, std::ostream& err);
