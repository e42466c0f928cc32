// simhost's exit statuses, and the mapping from how a run or a replay ended to its status,
// in one place.
#pragma once

#include <string>

// run and replay (and, with their own meanings of 0, 1 and 2, compare and inspect).
enum class ExitStatus : int {
    done = 0,             // everything written
    failed = 1,           // a file could not be written (run --repeat: a run differed from the first)
    bad_input = 2,        // scenario, command line, input file, library file or output name; nothing written
    library_stopped = 3,  // the library crashed, hung past --timeout or ended its process
    limits_broken = 4,    // sweep --fail-on-limits: every case ran, and one or more broke a limit
    interrupted = 130,    // Ctrl-C or SIGTERM
};

// compare
enum class CompareStatus : int { equal = 0, different = 1, not_comparable = 2 };

// inspect
enum class InspectStatus : int { loadable = 0, not_loadable = 1, not_a_library = 2 };

inline int code(ExitStatus s) { return static_cast<int>(s); }
inline int code(CompareStatus s) { return static_cast<int>(s); }
inline int code(InspectStatus s) { return static_cast<int>(s); }

// The status of a run or replay that stopped before its last step, its files kept as
// *.partial.*: interrupted, or the library crashed, hung or ended its process (or, while
// loading, did so and wrote nothing). A library that cannot be loaded is bad input.
inline ExitStatus stopped_status(bool interrupted)
{
    return interrupted ? ExitStatus::interrupted : ExitStatus::library_stopped;
}

inline constexpr const char* RUN_EXIT_STATUS_HELP =
    "Exit status of run and replay: 0 done; 1 a file could not be written (run --repeat: a run differed "
    "from the first); 2 bad input (scenario, command line, input file, library file, output name), nothing "
    "written; 3 the library crashed, hung past --timeout or ended the process, the steps before kept as "
    "*.partial.*; 130 interrupted (Ctrl-C, SIGTERM), the steps before kept as *.partial.*.";
inline constexpr const char* SWEEP_EXIT_STATUS_HELP =
    "Exit status of sweep: 0 every case ok; 1 a file could not be written (the disk full, a folder that cannot be "
    "made), the results kept so far stay; 2 bad sweep file, command line or output folder (one holding another "
    "sweep's results, a name that cannot be written, one the Slurm nodes cannot see), nothing run, or a file the "
    "cases read changed while they ran, the results of the file as it was kept; 3 one or more cases crashed, timed out, failed or have no result (their "
    "numbers on stderr, the reasons in results.csv); 4 with --fail-on-limits, every case ran and one or more broke "
    "a limit of the sweep file (limits.pass in results.csv); 130 interrupted, the results so far kept (the same "
    "command runs the rest).";
inline constexpr const char* VIEW_EXIT_STATUS_HELP =
    "Exit status of view: 0 stopped with Ctrl-C (or SIGTERM); 2 a folder that is neither a run's nor a sweep's, a "
    "missing charting library (Debian's libjs-dygraphs), an address that cannot be listened on, or a simhost built "
    "without libcpp-httplib-dev.";
inline constexpr const char* COMPARE_EXIT_STATUS_HELP = "Exit status of compare: 0 equal, 1 different, 2 not comparable.";
inline constexpr const char* INSPECT_EXIT_STATUS_HELP =
    "Exit status of inspect: 0 loadable by a simuser host (this one or another), 1 a library that a simuser host "
    "cannot load (the reason is printed), 2 not a library or not readable.";
inline constexpr const char* NEW_EXIT_STATUS_HELP =
    "Exit status of new: 0 written; 1 a file could not be written; 2 a bad name or the folder exists.";
inline constexpr const char* KEYS_EXIT_STATUS_HELP =
    "Exit status of keys: 0 listed; 2 no key's name holds FILTER, or FILTER given with --markdown.";

// simhost --help: every subcommand's statuses above, one paragraph each.
inline std::string exit_status_help()
{
    std::string text = std::string(RUN_EXIT_STATUS_HELP) + "\n" + COMPARE_EXIT_STATUS_HELP + "\n" +
                       INSPECT_EXIT_STATUS_HELP + "\n" + NEW_EXIT_STATUS_HELP + "\n" + KEYS_EXIT_STATUS_HELP;
#ifndef _WIN32
    text += std::string("\n") + SWEEP_EXIT_STATUS_HELP + "\n" + VIEW_EXIT_STATUS_HELP;  // not in the Windows build
#endif
    return text;
}
