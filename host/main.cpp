// simhost: runs a controller library that exports simuser(time, dt, in, out) in closed loop
// against a power stage, replays recorded inputs through it, compares traces and inspects
// library files.
#include "compare.h"
#include "inspect.h"
#include "interrupt.h"
#include "replay.h"
#include "run_command.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* RUN_EXIT_STATUS =
    "Exit status of run and replay: 0 done; 1 a file could not be written (run --repeat: a run differed "
    "from the first); 2 bad input (scenario, command line, input file, library file, output name), nothing "
    "written; 3 the library crashed, hung past --timeout or ended the process, the steps before kept as "
    "*.partial.*; 130 interrupted (Ctrl-C, SIGTERM), the steps before kept as *.partial.*.";

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"simhost: closed-loop host for controller libraries that export simuser(time, dt, in, out)"};
    app.require_subcommand(1);
    // CLI11 reads /name as an option on Windows; here it is a path (/tmp/x.csv under Wine).
    app.allow_windows_style_options(false);
    app.footer(std::string(RUN_EXIT_STATUS) +
               "\nExit status of compare: 0 equal, 1 different, 2 not comparable. Of inspect: 0 loadable, 1 a "
               "library a simuser host cannot load, 2 not a library.");

    RunOptions run;
    auto* run_cmd = app.add_subcommand("run", "Run a scenario in closed loop and write trace.csv, trace.vcd, plot.png and summary.json");
    run_cmd->add_option("scenario", run.scenario, "Scenario file (TOML)")->required();
    run_cmd->add_option("-o,--output", run.output_dir, "Output folder (default: out/<scenario file name without extension>)");
    run_cmd->add_option("--set", run.overrides, "Override a scenario key, e.g. --set plant.r=2 (TOML value; bare words are strings)")
        ->type_name("KEY=VALUE");
    run_cmd->add_option("--window", run.window, "Plot only the span T0:T1, in seconds, e.g. --window 0.004:0.0042")
        ->type_name("T0:T1");
    run_cmd->add_flag("-q,--quiet", run.quiet, "No progress bar and no summary on stdout");
    run_cmd->add_option("--timeout", run.timeout, "Wall-clock seconds a run may take; a library still running then is stopped (exit 3)")
        ->type_name("SECONDS")
        ->check(CLI::PositiveNumber);
    run_cmd->add_option("--repeat", run.repeat, "Run the scenario N times in this process; every run's steps must equal the first's")
        ->type_name("N")
        ->check(CLI::Range(1, 100000000));
    run_cmd->footer(RUN_EXIT_STATUS);

    ReplayOptions replay;
    auto* replay_cmd = app.add_subcommand("replay", "Call simuser once per row of a recorded input file (t,dt,in0,in1,in2) and write every output");
    replay_cmd->add_option("library", replay.library, "Library that exports simuser")->required();
    replay_cmd->add_option("input", replay.input, "Input CSV with the columns t,dt,in0,in1,in2")->required();
    replay_cmd->add_option("-o,--output", replay.output, "Output CSV: t,dt,in0,in1,in2,out0..out7")->required();
    replay_cmd->footer(RUN_EXIT_STATUS);
    replay_cmd->add_option("--timeout", replay.timeout, "Wall-clock seconds the replay may take; a library still running then is stopped (exit 3)")
        ->type_name("SECONDS")
        ->check(CLI::PositiveNumber);

    CompareOptions compare;
    std::string columns;
    auto* compare_cmd = app.add_subcommand("compare", "Compare two numeric CSV traces column by column (exit 0 equal, 1 different, 2 not comparable)");
    compare_cmd->add_option("a", compare.a, "First CSV file")->required();
    compare_cmd->add_option("b", compare.b, "Second CSV file (the reference for --rel-tol)")->required();
    compare_cmd->add_option("--abs-tol", compare.abs_tol, "Absolute tolerance per value")->check(CLI::NonNegativeNumber);
    compare_cmd->add_option("--rel-tol", compare.rel_tol, "Tolerance relative to |b| per value")->check(CLI::NonNegativeNumber);
    compare_cmd->add_option("--columns", compare.columns, "Only these columns, comma separated (default: all common columns)")
        ->delimiter(',');

    std::string library;
    auto* inspect_cmd = app.add_subcommand("inspect", "Say what a library file is and whether a simuser host can load it, without running it");
    inspect_cmd->add_option("library", library, "Library file (.so or .dll)")->required();
    inspect_cmd->footer("Exit status: 0 loadable by a simuser host (this one or another), 1 a library that a "
                        "simuser host cannot load (the reason is printed), 2 not a library or not readable.");

    // A first word that is neither an option nor a subcommand is named as such.
    if (argc >= 2 && argv[1][0] != '-') {
        const std::string_view word = argv[1];
        if (word != "run" && word != "replay" && word != "compare" && word != "inspect") {
            std::cerr << "simhost: unknown subcommand '" << word << "' (subcommands: run, replay, compare, inspect)\n"
                      << "Run with --help for more information.\n";
            return 2;
        }
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int status = app.exit(e);
        return status == 0 ? 0 : 2;  // --help answers with 0; any bad command line is 2
    }

    if (*run_cmd || *replay_cmd) {
        catch_interrupts();  // Ctrl-C stops the run, keeping what it did as *.partial.*
    }
    if (*run_cmd) {
        return run_command(run, std::cout, std::cerr);
    }
    if (*replay_cmd) {
        return replay_command(replay, std::cout, std::cerr);
    }
    if (*compare_cmd) {
        return compare_traces(compare, std::cout, std::cerr);
    }
    return inspect_library(library, std::cout, std::cerr);
}
