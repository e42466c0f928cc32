// The built simhost run as a user runs it, for the tests that go through its command line:
// no shell, stdin from /dev/null, stdout and stderr captured, this process's environment
// with the variables given (through env(1), which also changes the folder it runs in), or
// under a program that runs it (timeout, gdb).
#pragma once

#include "sweep/child_process.h"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

struct SimhostOptions {
    std::vector<std::pair<std::string, std::string>> env = {};  // NAME, value
    std::filesystem::path working_dir = {};                     // empty: this process's
    std::vector<std::string> under = {};                        // a program and its arguments before simhost's path
    double timeout_s = 120;
};

inline ProgramResult run_simhost(const std::vector<std::string>& args, const SimhostOptions& options = {})
{
    std::vector<std::string> argv;
    if (!options.env.empty() || !options.working_dir.empty()) {
        argv.emplace_back("env");
        if (!options.working_dir.empty()) {
            argv.push_back("--chdir=" + options.working_dir.string());
        }
        for (const auto& [name, value] : options.env) {
            argv.push_back(name + "=" + value);
        }
    }
    argv.insert(argv.end(), options.under.begin(), options.under.end());
    argv.emplace_back(SIMHOST_PROGRAM);
    argv.insert(argv.end(), args.begin(), args.end());
    return run_and_capture(argv, options.timeout_s);
}

// The exit status as a shell gives it: 128 + the signal for a program that a signal ended.
inline int exit_status(const ProgramResult& r)
{
    return r.end.signaled ? 128 + r.end.code : r.end.code;
}
