// A subcommand of simhost as main.cpp wires it: its CLI11 app, with its options, and the
// body to run when the command line names it.
#pragma once

#include <functional>
#include <ostream>

namespace CLI {
class App;
}

struct Subcommand {
    CLI::App* app = nullptr;
    std::function<int(std::ostream& out, std::ostream& err)> run;
};

// Each defined in its command's file.
Subcommand add_run_command(CLI::App& simhost);
Subcommand add_replay_command(CLI::App& simhost);
Subcommand add_compare_command(CLI::App& simhost);
Subcommand add_inspect_command(CLI::App& simhost);
Subcommand add_new_command(CLI::App& simhost);
Subcommand add_keys_command(CLI::App& simhost);   // hidden: the scenario keys' reference
Subcommand add_sweep_command(CLI::App& simhost);  // not in the Windows build
Subcommand add_view_command(CLI::App& simhost);   // not in the Windows build
