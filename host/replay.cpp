// simhost replay: the recorded calls, one per input row, through a freshly loaded private
// copy of the library; every argument and every output written out. The library is loaded
// and called on the library side (isolation.h), which also reads the input rows; the host
// side writes the output, so that a crash or a hang keeps the rows before it, as
// OUT.partial.csv.
#include "replay.h"

#include "csv.h"
#include "csv_writer.h"
#include "interrupt.h"
#include "isolation.h"
#include "library.h"
#include "library_check.h"
#include "staged_outputs.h"

#include <fmt/format.h>

#include <array>
#include <memory>

namespace fs = std::filesystem;

namespace {
class BadInput : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Rows between two looks at the host side's stop request (Ctrl-C); a power of two.
constexpr std::int64_t STOP_CHECK_ROWS = 4096;

// One replayed call: t, dt, in0, in1, in2, out0..out7.
struct ReplayRecord {
    double values[13];
    double unused = 0.0;  // to a whole number of 16-byte stores
};

// The library side: loads the library, then reads the rows and calls simuser once per row.
struct ReplayBody {
    const std::string& library_file;
    CsvReader& reader;
    const std::array<std::size_t, 5>& index;
    const StopRequest& stop;

    int operator()(StepPublisher<ReplayRecord>& publisher)
    {
        library_side_takes_interrupts_as_default();
        std::unique_ptr<SimuserLibrary> library;
        try {
            library = std::make_unique<SimuserLibrary>(library_file);
        } catch (const LibraryError& e) {
            publisher.fail(e.what());
            return 2;
        }
        publisher.ready();
        const SimuserFunction simuser = library->simuser();
        std::vector<double> row;
        ReplayRecord record{};
        double* values = record.values;
        // One output vector for the whole replay, as in a run: an output the library leaves
        // unwritten holds its value from the call before (0 before the first).
        double out[8] = {};
        try {
            for (std::int64_t rows = 1; reader.next_row(row); ++rows) {
                if ((rows & (STOP_CHECK_ROWS - 1)) == 0 && stop.requested.load(std::memory_order_relaxed) != 0) {
                    publisher.fail("interrupted");
                    return 2;
                }
                for (std::size_t i = 0; i < index.size(); ++i) {
                    values[i] = row[index[i]];
                }
                double in[SIMUSER_INPUTS] = {values[2], values[3], values[4]};
                publisher.running_at(values[0]);
                simuser(values[0], values[1], in, out);
                for (int i = 0; i < 8; ++i) {
                    values[5 + i] = out[i];
                }
                publisher.publish(record);
            }
        } catch (const CsvError& e) {
            publisher.fail(e.what());
            return 2;
        }
        publisher.finish();
        return 0;
    }
};

std::string partial_name(const fs::path& name)
{
    return name.stem().string() + ".partial" + name.extension().string();
}

}  // namespace

int replay_command(const ReplayOptions& options, std::ostream&, std::ostream& err)
{
    try {
        std::error_code ec;
        if (!fs::is_regular_file(options.input, ec)) {
            throw BadInput(options.input + ": " + (fs::exists(options.input, ec) ? "not a regular file" : "no such file"));
        }
        CsvReader reader{fs::path(options.input)};
        std::array<std::size_t, 5> index{};
        const char* names[5] = {"t", "dt", "in0", "in1", "in2"};
        for (std::size_t i = 0; i < index.size(); ++i) {
            const auto column = reader.column(names[i]);
            if (!column) {
                throw BadInput(options.input + ":1: no column '" + names[i] + "' (needs t,dt,in0,in1,in2)");
            }
            index[i] = *column;
        }
        if (const std::string problem = library_file_problem(options.library); !problem.empty()) {
            throw BadInput(options.library + ": " + problem);
        }
        const fs::path output(options.output);
        const fs::path output_dir = output.parent_path().empty() ? fs::path(".") : output.parent_path();
        if (output.filename().empty()) {
            throw BadInput(options.output + ": not a file name");
        }

        const double deadline = options.timeout > 0.0 ? steady_seconds() + options.timeout : 0.0;
        IsolatedSteps<ReplayRecord> ring(false, sizeof(StopRequest));
        auto* stop = static_cast<StopRequest*>(ring.extra());  // zeroed shared memory: not requested
        ReplayBody body{options.library, reader, index, *stop};
        LibraryBody<ReplayRecord, ReplayBody> library_side{body, ring.publisher()};
        ring.start(&LibraryBody<ReplayRecord, ReplayBody>::call, &library_side);
        LibraryOutcome how;
        if (!ring.wait_ready(deadline, how)) {
            if (how.end == LibraryEnd::failed) {
                throw BadInput(options.library + ": " + how.cause);
            }
            err << "simhost replay: " << options.library << ": "
                << (how.end == LibraryEnd::crashed     ? "the library crashed while loading: " + how.cause
                    : how.end == LibraryEnd::timed_out ? fmt::format("loading the library took longer than the --timeout of {} s", options.timeout)
                                                       : "the library ended its process while loading (" + how.cause + ")")
                << "; nothing written\n";
            return 3;
        }

        std::unique_ptr<StagedOutputs> outputs;
        try {
            outputs = std::make_unique<StagedOutputs>(output_dir);
        } catch (const std::runtime_error& e) {
            throw BadInput(e.what());
        }
        // A bad row further down must not leave a half-written output: the output is
        // staged and renamed into place only after the last row.
        const std::string name = output.filename().string();
        const fs::path staged = outputs->stage(name);
        CsvWriter writer(staged, {"t", "dt", "in0", "in1", "in2", "out0", "out1", "out2", "out3", "out4", "out5", "out6", "out7"});
        std::int64_t rows = 0;
        how = ring.run(deadline, [&](const ReplayRecord* r) {
            writer.add_row(r->values);
            if ((++rows & (STOP_CHECK_ROWS - 1)) == 0 && interrupt_requested()) {
                stop->requested.store(1, std::memory_order_relaxed);
            }
        });
        const bool interrupted = interrupt_requested();
        if (how.end == LibraryEnd::failed && !interrupted) {
            throw BadInput(how.cause);  // a bad input row: nothing is kept
        }
        writer.close();
        const std::string partial = partial_name(output.filename());
        std::error_code ignored;
        if (how.end == LibraryEnd::finished && !interrupted) {
            fs::remove(outputs->final_path(partial), ignored);
            outputs->commit();
            return 0;
        }
        // The library stopped before the last row: what came before it, under a name that
        // says so; a complete output of an earlier replay would now be misleading.
        outputs->rename_staged(name, partial);
        fs::remove(output, ignored);
        outputs->commit();
        const std::string where =
            fmt::format("at step {} (input row {}{})", how.steps, how.steps + 1,
                        how.step_time_known ? fmt::format(", t = {} s", how.step_time) : std::string());
        std::string what;
        switch (interrupted ? LibraryEnd::finished : how.end) {
        case LibraryEnd::finished: what = "interrupted " + where; break;
        case LibraryEnd::crashed: what = "the library crashed " + where + ": " + how.cause; break;
        case LibraryEnd::timed_out:
            what = fmt::format("the library timed out {}: still running after the --timeout of {} s", where, options.timeout);
            break;
        default: what = "the library ended its process " + where + " (" + how.cause + ")"; break;
        }
        err << "simhost replay: " << what << "; the " << how.steps << " rows before it are kept in "
            << outputs->final_path(partial).string() << "\n";
        return interrupted ? INTERRUPTED_STATUS : 3;
    } catch (const CsvError& e) {
        err << "simhost replay: " << e.what() << "\n";
        return 2;
    } catch (const BadInput& e) {
        err << "simhost replay: " << e.what() << "\n";
        return 2;
    } catch (const OutputRefused& e) {
        err << "simhost replay: " << e.what() << "\n";
        return 2;
    } catch (const std::exception& e) {
        err << "simhost replay: " << e.what() << "\n";
        return 1;
    }
}
