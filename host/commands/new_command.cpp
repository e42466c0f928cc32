// simhost new NAME: writes the folder NAME/ holding a controller of one's own to start from,
// the files of examples/pi-controller/ as compiled into simhost (commands/project_template.h)
// with the project called NAME and its find_package(simuser) pointed at the package that
// goes with this simhost, so that inside the folder
//
//   cmake -S . -B build && cmake --build build     builds build/NAME.so (NAME.dll on Windows)
//   simhost run scenario.toml                      runs it in closed loop, plot.png among the files
//
// with no prefix to type. The folder appears whole or not at all, and never over anything
// that exists: the files go into a temporary folder beside it, renamed into place only if
// nothing has that name by then.
#include "commands/new_command.h"

#include "commands/exit_status.h"
#include "commands/project_template.h"
#include "commands/subcommand.h"
#include "os/installation.h"
#include "os/platform.h"
#include "text/words.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <system_error>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t MAX_NAME_LENGTH = 64;

// The library file's ending where this simhost runs, as simuser_add_library names it: the
// project's build makes build/NAME.so, or with MinGW-w64 build/NAME.dll.
#ifdef _WIN32
constexpr std::string_view LIBRARY_SUFFIX = ".dll";
#else
constexpr std::string_view LIBRARY_SUFFIX = ".so";
#endif

// Target names CMake keeps for itself, some of them only once a project enables tests or
// packaging; a project of that name would fail then.
constexpr std::array<std::string_view, 16> CMAKE_RESERVED_NAMES = {
    "all",           "clean",      "help",   "install",   "test",       "package", "package_source", "edit_cache",
    "rebuild_cache", "preinstall", "depend", "ALL_BUILD", "ZERO_CHECK", "INSTALL", "RUN_TESTS",      "PACKAGE"};

// Names Windows gives to devices in every folder: a folder of that name cannot be made there.
bool windows_device_name(std::string_view name)
{
    const std::string lower = ::lower(std::string(name));
    if (lower == "con" || lower == "prn" || lower == "aux" || lower == "nul") {
        return true;
    }
    return lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) && lower[3] >= '1' &&
           lower[3] <= '9';
}

bool ascii_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool name_character(char c)
{
    return ascii_letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

void replace_all(std::string& text, std::string_view from, std::string_view to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// A path as a quoted argument of CMake's language.
std::string cmake_quoted(const fs::path& path)
{
    std::string quoted = "\"";
    for (const char c : path.generic_string()) {
        if (c == '\\' || c == '"' || c == '$') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted + '"';
}

// A word as the shell reads it back: as it is when it has no character the shell treats
// specially, else quoted (single quotes; on Windows double quotes, for the command prompt).
std::string shell_word(const std::string& word)
{
    const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return ascii_letter(c) || (c >= '0' && c <= '9') || std::strchr("/._+-,:=@%", c) != nullptr;
    });
    if (plain) {
        return word;
    }
#ifdef _WIN32
    return '"' + word + '"';
#else
    std::string quoted = "'";
    for (const char c : word) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
#endif
}

// How to type this simhost: its name when the search path finds this very program, else its path.
std::string this_simhost()
{
    const fs::path self = executable_path();
    if (self.empty()) {
        return "simhost";
    }
    std::error_code ec;
    const fs::path found = find_on_path(self.filename().string());
    if (!found.empty() && fs::equivalent(found, self, ec)) {
        return self.stem().string();
    }
    return shell_word(self.string());
}

// A unique temporary folder beside `folder`, hidden, made with the usual permissions.
fs::path make_staging_folder(const fs::path& folder, std::error_code& ec)
{
    const std::string base = "." + folder.filename().string() + ".new-" + std::to_string(current_process_id());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path candidate = folder.parent_path() / (attempt == 0 ? base : base + "-" + std::to_string(attempt));
        if (fs::create_directory(candidate, ec)) {
            return candidate;
        }
        if (ec) {
            return {};
        }
    }
    ec = std::make_error_code(std::errc::file_exists);
    return {};
}

// Writes one file; an empty string when it is written and closed whole, else why not.
std::string write_file(const fs::path& path, const std::string& text)
{
    std::ofstream file(path, std::ios::binary);
    if (!file) {
        return std::strerror(errno);
    }
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
    file.close();
    return file ? std::string() : "write error";
}

}  // namespace

std::string project_name_problem(std::string_view name)
{
    const std::string rule =
        "a project name is a letter followed by letters, digits, '-' or '_', at most " +
        std::to_string(MAX_NAME_LENGTH) + " characters, as it names the folder, the CMake project and the library file";
    if (name.empty() || name.size() > MAX_NAME_LENGTH || !ascii_letter(name.front()) ||
        !std::all_of(name.begin(), name.end(), name_character)) {
        return rule;
    }
    if (std::find(CMAKE_RESERVED_NAMES.begin(), CMAKE_RESERVED_NAMES.end(), name) != CMAKE_RESERVED_NAMES.end()) {
        return "CMake reserves it for a target of its own";
    }
    if (windows_device_name(name)) {
        return "Windows reserves it for a device, so no folder can have it there";
    }
    return {};
}

std::vector<ProjectFile> project_files(std::string_view name, const fs::path& package_dir)
{
    std::vector<ProjectFile> files;
    for (const TemplateFile& file : template_files()) {
        std::string text(file.text);
        replace_all(text, template_project_name(), name);
        if (file.name == "scenario.toml") {
            replace_all(text, "build/" + std::string(name) + ".so\"", "build/" + std::string(name) + std::string(LIBRARY_SUFFIX) + "\"");
        }
        if (file.name == "CMakeLists.txt" && !package_dir.empty()) {
            replace_all(text, "find_package(simuser REQUIRED)",
                        "# HINTS: the simuser package of the simhost that wrote this folder; -DCMAKE_PREFIX_PATH\n"
                        "# takes precedence over it.\n"
                        "find_package(simuser REQUIRED HINTS " + cmake_quoted(package_dir) + ")");
        }
        files.push_back({std::string(file.name), std::move(text)});
    }
    return files;
}

FolderWriteResult write_new_folder(const fs::path& folder, const std::vector<ProjectFile>& files)
{
    std::error_code ec;
    if (fs::exists(fs::symlink_status(folder, ec))) {
        return {FolderWrite::exists, {}};
    }
    const fs::path staging = make_staging_folder(folder, ec);
    if (staging.empty()) {
        return {FolderWrite::failed, "cannot make a folder beside " + folder.string() + ": " + ec.message()};
    }
    FolderWriteResult result;
    for (const ProjectFile& file : files) {
        if (const std::string problem = write_file(staging / file.name, file.text); !problem.empty()) {
            result = {FolderWrite::failed, "cannot write " + (staging / file.name).string() + ": " + problem};
            break;
        }
    }
    if (result.outcome == FolderWrite::written) {
        rename_no_replace(staging, folder, ec);
        if (ec == std::errc::file_exists || ec == std::errc::directory_not_empty) {
            result = {FolderWrite::exists, {}};
        } else if (ec) {
            result = {FolderWrite::failed,
                      "cannot rename " + staging.string() + " to " + folder.string() + ": " + ec.message()};
        }
    }
    if (result.outcome != FolderWrite::written) {
        fs::remove_all(staging, ec);
    }
    return result;
}

int new_project(std::string_view name, const fs::path& parent, const fs::path& package_dir, std::ostream& out,
                std::ostream& err)
{
    if (const std::string problem = project_name_problem(name); !problem.empty()) {
        err << "simhost new: '" << printable(name) << "' cannot name a project: " << problem << '\n';
        return code(ExitStatus::bad_input);
    }
    const fs::path folder = parent / name;
    const FolderWriteResult result = write_new_folder(folder, project_files(name, package_dir));
    if (result.outcome == FolderWrite::exists) {
        err << "simhost new: " << folder.string() << " already exists; simhost new writes only a new folder, "
            << "so nothing was written\n";
        return code(ExitStatus::bad_input);
    }
    if (result.outcome == FolderWrite::failed) {
        err << "simhost new: " << result.problem << "; nothing was written\n";
        return code(ExitStatus::failed);
    }

    out << "simhost new: wrote " << folder.string() << "/:";
    for (const TemplateFile& file : template_files()) {
        out << ' ' << file.name;
    }
    out << '\n';
    if (package_dir.empty()) {
        err << "simhost new: this simhost has no simuser package beside it (cmake --install puts one there); "
            << "configure with -DCMAKE_PREFIX_PATH=<prefix of an installed simhost>\n";
    } else {
        out << "Its CMakeLists.txt finds the simuser package in " << package_dir.string() << ".\n";
    }
    const std::string library = "build/" + std::string(name) + std::string(LIBRARY_SUFFIX);
    const std::array<std::array<std::string, 2>, 3> steps = {{
        {"cd " + std::string(name), ""},
        {"cmake -S . -B build && cmake --build build", library},
        {this_simhost() + " run scenario.toml", "out/scenario/, plot.png among the files"},
    }};
    std::size_t width = 0;
    for (const auto& step : steps) {
        width = std::max(width, step[0].size());
    }
    out << "Build it and run it:\n";
    for (const auto& [command, comment] : steps) {
        out << "  " << command;
        if (!comment.empty()) {
            out << std::string(width - command.size(), ' ') << "    # " << comment;
        }
        out << '\n';
    }
    return code(ExitStatus::done);
}

Subcommand add_new_command(CLI::App& simhost)
{
    auto name = std::make_shared<std::string>();
    auto* app = simhost.add_subcommand(
        "new",
        "Write a folder NAME/ with a PI controller of one's own in C, its CMakeLists.txt and a scenario that runs it");
    const std::string library = "NAME" + std::string(LIBRARY_SUFFIX);
    app->add_option("name", *name, "Project name: the folder, the CMake project and the library file (" + library + ")")
        ->required();
    app->footer("The folder is made in the current folder; an existing one is never written over. Inside it, "
                "'cmake -S . -B build && cmake --build build' builds build/" + library + " and 'simhost run scenario.toml' "
                "runs it. " + NEW_EXIT_STATUS_HELP + " Nothing is written unless the status is 0.");
    return {app, [name](std::ostream& out, std::ostream& err) {
                return new_project(*name, fs::path(), simuser_package_dir(), out, err);  // in the current folder
            }};
}
