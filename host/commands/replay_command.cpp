// simhost replay: the recorded calls, one per input row, through a freshly loaded private
// copy of the library; every argument and every output written out. The library is loaded
// and called on the library side, which also reads the input rows; the host side writes the
// output, so that a crash or a hang keeps the rows before it, as OUT.partial.csv.
#include "commands/replay_command.h"

#include "commands/exit_status.h"
#include "side/in_process.h"
#include "commands/command_failures.h"
#include "commands/outputs_over_inputs.h"
#include "commands/subcommand.h"
#include "commands/timeout_option.h"
#include "library/library_check.h"
#include "library/simuser_library.h"
#include "side/library_side.h"
#include "side/guard_trap.h"
#include "os/interrupt.h"
#include "os/platform.h"
#include "os/progress.h"
#include "os/stale_files.h"
#include "run/call_guards.h"
#include "scenario/library_description.h"
#include "text/csv_reader.h"
#include "text/numbers.h"
#include "text/words.h"
#include "traces/csv_writer.h"
#include "traces/staged_outputs.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

namespace fs = std::filesystem;

namespace {

// Rows between two looks at the host side's stop request (Ctrl-C).
constexpr std::int64_t STOP_CHECK_ROWS = 4096;
static_assert((STOP_CHECK_ROWS & (STOP_CHECK_ROWS - 1)) == 0, "rows are counted by masking");

// The input's columns, in the order they are replayed: t, dt, in0 .. in(n-1), as many inputs
// as its header has (our controller's three in a run's inputs.csv unless module.inputs
// declares others); the output's: those and out0 .. out(m-1).
struct ReplayColumns {
    std::vector<std::size_t> index;  // the input file's column of t, dt and each input
    VectorWidths widths;
    std::vector<std::string> output_names() const
    {
        std::vector<std::string> names{"t", "dt"};
        for (int i = 0; i < widths.inputs; ++i) {
            names.push_back(input_slot_name(i));
        }
        for (int i = 0; i < widths.outputs; ++i) {
            names.push_back(output_slot_name(i));
        }
        return names;
    }
};

// One replayed call: t, dt, the inputs, the outputs, and the call's number (from 0), which
// the host side checks against the record's place in the ring.
struct ReplayRecord {
    double values[2 + MAX_INPUTS + MAX_OUTPUTS];
    std::int64_t call = 0;
};
std::int64_t ring_position(const ReplayRecord& r)
{
    return r.call;
}

// Calls simuser once per row, with exactly the recorded arguments, under the guards of
// run/call_guards.h (fp: simhost's floating-point control and the library's): before(t)
// ahead of each call, after(record) with its outputs. False when stop() said to stop, which
// it is asked every STOP_CHECK_ROWS rows. Throws CsvError for a bad row, VectorsOverrun for
// a call that wrote outside its vectors.
template <class Stop, class Before, class After>
bool replay_rows(simuser_function* simuser, CsvReader& reader, const ReplayColumns& columns,
                 FloatingPointSwitch& fp, Stop&& stop, Before&& before, After&& after)
{
    std::vector<double> row;
    ReplayRecord record{};
    double* values = record.values;
    const std::vector<std::size_t>& index = columns.index;
    const auto inputs = static_cast<std::size_t>(columns.widths.inputs);
    const auto outputs = static_cast<std::size_t>(columns.widths.outputs);
    // One pair of vectors for the whole replay, as in a run: an output the library leaves
    // unwritten holds its value from the call before (0 before the first).
    CallVectors vectors(columns.widths.inputs, columns.widths.outputs);
    for (std::int64_t rows = 1; reader.next_row(row); ++rows) {
        if ((rows & (STOP_CHECK_ROWS - 1)) == 0 && stop()) {
            return false;
        }
        for (std::size_t i = 0; i < index.size(); ++i) {
            values[i] = row[index[i]];
        }
        std::memcpy(vectors.in, values + 2, sizeof(double) * inputs);
        record.call = rows - 1;
        before(values[0]);
        guarded_call_counted_by_fp(simuser, values[0], values[1], vectors, fp, static_cast<std::uint64_t>(rows));
        std::memcpy(values + 2 + inputs, vectors.out, sizeof(double) * outputs);
        after(record);
    }
    if (!vectors.swept()) {
        throw VectorsOverrun(vectors.overwritten());  // after the last call
    }
    return true;
}

// The library side: loads the library, then reads the rows and calls simuser once per row.
struct ReplayLibrarySide {
    const std::string& library_file;
    CsvReader& reader;
    const ReplayColumns& columns;
    const StopRequest& stop;

    int operator()(StepPublisher<ReplayRecord>& publisher)
    {
        library_side_takes_interrupts_as_default();
        FloatingPointSwitch fp;  // simhost's own control, before the library's constructor runs
        std::unique_ptr<SimuserLibrary> library;
        try {
            library = std::make_unique<SimuserLibrary>(library_file);
        } catch (const LibraryError& e) {
            publisher.fail(e.what());
            return SIDE_FAILED;
        }
        fp.leave_library();  // what the constructor set is the library's
        install_guard_trap(publisher.channel());  // after loading: in front of any handler the library set
        publisher.ready();
        try {
            const bool done = replay_rows(
                library->simuser(), reader, columns, fp, [&] { return stop.requested.load(std::memory_order_relaxed) != 0; },
                [&](double t) { publisher.running_at(t); }, [&](const ReplayRecord& r) { publisher.publish(r); });
            if (!done) {
                publisher.fail("interrupted");
                return SIDE_FAILED;
            }
        } catch (const CsvError& e) {
            publisher.fail(e.what());
            return SIDE_FAILED;
        } catch (const VectorsOverrun& e) {
            publisher.wrote_where_it_must_not(e.what());
            return SIDE_FAILED;
        }
        publisher.finish();
        return SIDE_FINISHED;
    }
};

// The input file's columns: t, dt and in0 .. in(n-1), the inputs as many as the header names
// (the highest inN), every one of them there; throws BadInput naming a missing one.
ReplayColumns input_columns(const ReplayOptions& options, const CsvReader& reader)
{
    ReplayColumns columns;
    columns.widths.outputs = options.outputs;
    // Without --inputs, a file that names no input past in2 has our controller's three.
    int inputs = options.inputs > 0 ? options.inputs : SIMUSER_INPUTS;
    for (const std::string& name : reader.columns()) {
        if (const auto slot = input_slot(name); slot && options.inputs == 0) {
            inputs = std::max(inputs, *slot + 1);
        }
    }
    columns.widths.inputs = inputs;
    std::vector<std::string> needed{"t", "dt"};
    for (int i = 0; i < inputs; ++i) {
        needed.push_back(input_slot_name(i));
    }
    for (const std::string& name : needed) {
        const auto column = reader.column(name);
        if (!column) {
            throw BadInput(options.input + ":1: no column '" + name + "' (needs t,dt,in0.." + input_slot_name(inputs - 1) +
                           ")");
        }
        columns.index.push_back(*column);
    }
    return columns;
}

// "interrupted at step 12 (input row 13, t = 0.1 s)", "the library crashed at ...".
std::string describe_replay_stop(const SideOutcome& how, bool interrupted, double timeout)
{
    const std::string where = fmt::format("at step {} (input row {}{})", how.steps, how.steps + 1,
                                          how.step_time ? fmt::format(", t = {} s", readable(*how.step_time)) : std::string());
    return interrupted ? "interrupted " + where : describe_stop(how, where, timeout);
}

// The input file, which must be a regular file and neither the output nor its partial name.
void check_input(const ReplayOptions& options)
{
    std::error_code ec;
    if (!fs::is_regular_file(options.input, ec)) {
        throw BadInput(options.input + ": " + (fs::exists(options.input, ec) ? "not a regular file" : "no such file"));
    }
    // Writing the output over the input, or removing it as an earlier replay's partial
    // output, would lose the recording; over the library, the library.
    const fs::path output(options.output);
    refuse_outputs_over_inputs({{options.input, "the input file"}, {options.library, "the library"}},
                               output.parent_path(), {output.filename().string(), partial_name(output.filename().string())},
                               "the replay", "give the output another name");
}

// The output file: staged, and renamed into place only after the last row, so that a bad
// row further down leaves no half-written output.
struct ReplayOutput {
    fs::path dir;
    std::string name;
    std::string partial;  // the name of the rows before a library that stopped early
    std::unique_ptr<StagedOutputs> outputs;
    std::unique_ptr<CsvWriter> writer;

    explicit ReplayOutput(const ReplayOptions& options)
    {
        const fs::path output(options.output);
        dir = output.parent_path().empty() ? fs::path(".") : output.parent_path();
        if (output.filename().empty()) {
            throw BadInput(options.output + ": not a file name");
        }
        name = output.filename().string();
        partial = partial_name(name);
        StagedOutputs::check_names(dir, {name, partial});
    }
    void open(const std::vector<std::string>& columns)
    {
        try {
            outputs = std::make_unique<StagedOutputs>(dir);
        } catch (const std::runtime_error& e) {
            throw BadInput(e.what());
        }
        writer = std::make_unique<CsvWriter>(outputs->stage(name), columns);
    }
};

// The rows of a CSV file: its lines after the header, the last one with or without its line
// end. For the progress bar: read in blocks, the file is not kept.
std::int64_t count_rows(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    std::vector<char> block(1 << 20);
    std::int64_t lines = 0;
    char last = '\n';
    while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
        const auto got = static_cast<std::size_t>(in.gcount());
        lines += std::count(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(got), '\n');
        last = block[got - 1];
    }
    return std::max<std::int64_t>(0, lines + (last != '\n' ? 1 : 0) - 1);
}

// Every PROGRESS_ROWS rows, the bar is told.
constexpr std::int64_t PROGRESS_ROWS = 4096;

// The rows through the library loaded into simhost's own process.
SideOutcome replay_in_process(const ReplayOptions& options, CsvReader& reader, const ReplayColumns& columns,
                              ReplayOutput& output, ProgressBar& progress)
{
    SideOutcome how;
    FloatingPointSwitch fp;  // simhost's own control, before the library's constructor runs
    InProcessLibrary library(options.library, options.library);
    fp.leave_library();
    output.open(columns.output_names());
    try {
        const bool done = replay_rows(
            library.simuser(), reader, columns, fp, [] { return interrupt_requested(); }, [](double) {},
            [&](const ReplayRecord& r) {
                output.writer->add_row(r.values);
                if ((++how.steps & (PROGRESS_ROWS - 1)) == 0) {
                    progress.update(how.steps);
                }
            });
        if (!done) {
            how.end = SideEnd::failed;
        }
    } catch (const CsvError& e) {
        throw BadInput(e.what());  // a bad input row: nothing is kept
    } catch (const VectorsOverrun& e) {
        how.end = SideEnd::wrote_where_it_must_not;
        how.message = e.what();
    }
    return how;
}

// The rows through the library on the library side, into how. The exit status when the
// library did not get as far as the first row (said on err): nothing is written then.
std::optional<int> replay_on_library_side(const ReplayOptions& options, CsvReader& reader,
                                          const ReplayColumns& columns, ReplayOutput& output,
                                          ProgressBar& progress, SideOutcome& how, std::ostream& err)
{
    const double deadline = options.timeout > 0.0 ? steady_seconds() + options.timeout : 0.0;
    LibrarySide<ReplayRecord> side;
    ReplayLibrarySide body{options.library, reader, columns, side.stop_request()};
    SideEntry<ReplayRecord, ReplayLibrarySide> entry{body, side.publisher()};
    if (options.timeout <= 0.0) {
        say_when_quiet(side, "replay", 0.0, err);
    }
    if (!start_library_side(side, entry, deadline, options.library, how)) {
        const bool interrupted = interrupt_requested();
        err << "simhost replay: "
            << printable(options.library + ": " +
                         (interrupted ? "interrupted while loading the library" : describe_load_stop(how, options.timeout)))
            << "; nothing written\n";
        return code(stopped_status(interrupted));
    }
    output.open(columns.output_names());
    std::int64_t rows = 0;
    how = side.run(deadline, [&](const ReplayRecord* r) {
        output.writer->add_row(r->values);
        if ((++rows & (PROGRESS_ROWS - 1)) == 0) {
            progress.update(rows);
        }
    });
    return std::nullopt;
}

// A write past the outputs replay gives the library, out[N] with N >= options.outputs: most
// likely a library of more outputs than the default 8, which --outputs gives it. Empty for
// any other stop.
std::string outputs_hint(const ReplayOptions& options, const SideOutcome& how)
{
    if (how.end != SideEnd::wrote_where_it_must_not) {
        return {};
    }
    // "out[8] at address ...", as the trap names the first slot written.
    if (how.message.compare(0, 4, "out[") != 0) {
        return {};
    }
    const char* digits = how.message.c_str() + 4;
    char* end = nullptr;
    const long slot = std::strtol(digits, &end, 10);
    if (end == digits || *end != ']' || slot < options.outputs || slot >= MAX_OUTPUTS) {
        return {};
    }
    return fmt::format("; replay gave the library {} outputs: --outputs N gives it N, as its scenario's module.outputs",
                       options.outputs);
}

// The output under its own name when every row was replayed, else the rows before the stop
// under the partial name; a bad input row keeps nothing.
int finish_replay(const ReplayOptions& options, const SideOutcome& how, ReplayOutput& output, double wall_s,
                  std::ostream& out, std::ostream& err)
{
    const bool interrupted = interrupt_requested();
    if (how.end == SideEnd::failed && !interrupted) {
        throw BadInput(how.message);  // a bad input row: nothing is kept
    }
    StagedOutputs& outputs = *output.outputs;
    output.writer->close();
    remove_stale_temporaries(outputs.final_path(output.partial));  // of a simhost that was killed
    if (how.end == SideEnd::finished && !interrupted) {
        outputs.remove_stale(output.partial);
        outputs.commit();
        if (const std::string after = describe_after_last_step(how, options.timeout); !after.empty()) {
            err << "simhost replay: warning: " << after << "\n";
        }
        if (!options.quiet) {
            out << fmt::format("replayed {} rows in {} wall, {} rows/s; wrote {}\n", how.steps, with_time_unit(wall_s),
                               readable(static_cast<double>(how.steps) / wall_s),
                               printable(outputs.final_path(output.name).string()));
        }
        return code(ExitStatus::done);
    }
    // The library stopped before the last row: what came before it, under a name that
    // says so; a complete output of an earlier replay would now be misleading.
    outputs.rename_staged(output.name, output.partial);
    outputs.remove_stale(output.name);
    outputs.commit();
    err << "simhost replay: "
        << printable(fmt::format("{}{}; the {} rows before it are kept in {}", describe_replay_stop(how, interrupted, options.timeout),
                                 outputs_hint(options, how), how.steps, outputs.final_path(output.partial).string()))
        << "\n";
    return code(stopped_status(interrupted));
}

int replay(const ReplayOptions& options, std::ostream& out, std::ostream& err)
{
    check_input(options);
    CsvReader reader{fs::path(options.input)};
    const ReplayColumns columns = input_columns(options, reader);
    reader.read_only(columns.index);  // the other columns are ignored, whatever they hold
    if (const std::string problem = library_file_problem(options.library); !problem.empty()) {
        throw BadInput(options.library + ": " + problem);
    }
    ReplayOutput output(options);
    if (options.in_process && options.timeout > 0.0) {
        throw BadInput(IN_PROCESS_NO_TIMEOUT);
    }
    const bool show_progress = !options.quiet && stderr_is_terminal();
    ProgressBar progress(show_progress ? count_rows(options.input) : 0, show_progress, "rows");
    const auto start = std::chrono::steady_clock::now();
    SideOutcome how;
    if (options.in_process) {
        how = replay_in_process(options, reader, columns, output, progress);
    } else if (const std::optional<int> not_loaded =
                   replay_on_library_side(options, reader, columns, output, progress, how, err)) {
        return *not_loaded;
    }
    progress.finish();
    const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return finish_replay(options, how, output, wall_s, out, err);
}

}  // namespace

int replay_command(const ReplayOptions& options, std::ostream& out, std::ostream& err)
{
    return report_failures("replay", err, [&] { return replay(options, out, err); });
}

Subcommand add_replay_command(CLI::App& simhost)
{
    auto options = std::make_shared<ReplayOptions>();
    auto* app = simhost.add_subcommand("replay", "Call simuser once per row of a recorded input file (t,dt,in0,in1,in2) and write every output");
    app->add_option("library", options->library, "Library that exports simuser")->required();
    app->add_option("input", options->input,
                    "Input CSV with the columns t,dt,in0,in1,in2 (as many inputs as its header names, e.g. a run's "
                    "inputs.csv with module.inputs)")
        ->required();
    app->add_option("-o,--output", options->output, "Output CSV: t,dt, the inputs, out0..out7 (or as many as --outputs)")
        ->required();
    app->add_option("--inputs", options->inputs,
                    "Inputs the library reads, as its scenario's module.inputs (default: in0 up to the highest inN of "
                    "the header, at least in2)")
        ->check(CLI::Range(1, MAX_INPUTS));
    app->add_option("--outputs", options->outputs, "Outputs the library writes, as its scenario's module.outputs")
        ->check(CLI::Range(1, MAX_OUTPUTS))
        ->default_val(SIMUSER_OUTPUTS);
    app->footer(RUN_EXIT_STATUS_HELP);
    add_timeout_option(app, options->timeout, "Wall-clock seconds the replay may take; a library still running then is stopped (exit 3)");
    app->add_flag("--in-process", options->in_process, IN_PROCESS_HELP);
    app->add_flag("-q,--quiet", options->quiet, "No progress bar and no result line on stdout");
    return {app, [options](std::ostream& out, std::ostream& err) {
                catch_interrupts();  // Ctrl-C stops the replay, keeping what it did as OUT.partial.csv
                return replay_command(*options, out, err);
            }};
}
