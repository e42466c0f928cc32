// What a simhost that was ended without warning (SIGKILL, a crash of the machine) left
// behind: the staged outputs beside the output names (.NAME.tmp-PID) and its private
// folders under the temporary folder (simhost-side-PID-..., simhost-lib-PID-...). A later
// run removes the ones of its own names whose process is no longer running; those of a
// simhost still running, and anything of another name, stay.
#pragma once

#include <filesystem>
#include <string>

// ".NAME.tmp-PID", the temporary name of an output called name while process pid writes it.
std::string temporary_output_name(const std::string& name, unsigned long pid);

// Removes the files .NAME.tmp-PID beside final_name (NAME its file name) whose PID is not a
// running process.
void remove_stale_temporaries(const std::filesystem::path& final_name);

// Removes the folders PREFIX-PID-... in base whose PID is not a running process.
void remove_stale_private_dirs(const std::filesystem::path& base, const std::string& prefix);
