// What a simhost that was ended without warning (SIGKILL, a crash of the machine) left
// behind: the staged outputs beside the output names (.NAME.tmp-PID_HOST) and its private
// folders under the temporary folder (simhost-side-PID-..._HOST, simhost-lib-PID-..._HOST).
// A later run removes the ones of its own names whose process is no longer running. A process
// number means something only on its own machine: names of another machine (machines that
// share a folder, the nodes of a cluster with a shared temporary folder) are never judged,
// whatever runs here under that number. Names without a machine, from earlier versions, are
// judged by the process number alone, as those versions did. Those of a simhost still
// running, and anything of another name, stay.
#pragma once

#include <filesystem>
#include <string>

// ".NAME.tmp-PID_HOST", the temporary name of an output called name while process pid of
// this machine (host_name()) writes it.
std::string temporary_output_name(const std::string& name, unsigned long pid);

// "PREFIX-PID-UNIQUE_HOST", the name of a private folder of process pid of this machine.
std::string private_dir_name(const std::string& prefix, unsigned long pid, const std::string& unique);

// Removes the files .NAME.tmp-PID[_HOST] beside final_name (NAME its file name) of this
// machine whose PID is not a running process.
void remove_stale_temporaries(const std::filesystem::path& final_name);

// Removes the folders PREFIX-PID-...[_HOST] in base of this machine whose PID is not a
// running process.
void remove_stale_private_dirs(const std::filesystem::path& base, const std::string& prefix);

// remove_stale_private_dirs, once in this process for each base and prefix, and not again in
// the processes it forks afterwards: a sweep's template process looks once (a scan of the
// temporary folder, which holds everyone's files), for every case forked from it. Not for
// two threads at once.
void remove_stale_private_dirs_once(const std::filesystem::path& base, const std::string& prefix);
