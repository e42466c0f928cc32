// --in-process: the library loaded into simhost's own process and called on its main thread,
// so that a debugger started on simhost (gdb --args simhost run --in-process ...) sees the
// library's code, its crash and its state. The run is the same loop and the same sinks as a
// run on the library side (run_library_side.h), called directly, without the isolation: a
// library that crashes, hangs or exits takes simhost with it, and the run's temporary files
// stay where they were written. Ctrl-C is seen between two ticks of the loop, as on the
// library side.
#pragma once

#include "side/side_reports.h"
#include "side/run_library_side.h"
#include "library/simuser_library.h"
#include "os/interrupt.h"
#include "run/reference.h"
#include "scenario/scenario.h"
#include "traces/trace_sinks.h"

#include <cstdint>
#include <string>

// The option's words, for --help and for the refusal of --timeout.
inline constexpr const char* IN_PROCESS_HELP =
    "Load the library into simhost's own process and call it there, for a debugger (gdb --args simhost ... "
    "--in-process): no isolation, so a crash, a hang or an exit in the library ends simhost and the run's "
    "files are not kept";
inline constexpr const char* IN_PROCESS_NO_STDOUT =
    "-o - with --in-process: the library would print into the summary on stdout, which it shares with simhost "
    "there; give -o a folder (summary.json is written in it)";
inline constexpr const char* IN_PROCESS_NO_TIMEOUT =
    "--timeout needs the library in a process of its own: it cannot be combined with --in-process";

// The library, loaded here for one run.
class InProcessLibrary {
public:
    // Throws BadInput, naming the library as where says it came from, when it cannot be loaded.
    InProcessLibrary(const std::filesystem::path& file, const std::string& where)
    {
        try {
            // A private copy: this process may load the same file again for the next run.
            library_ = std::make_unique<SimuserLibrary>(file, SimuserLibrary::Where::private_copy);
        } catch (const LibraryError& e) {
            throw BadInput(where + ": " + e.what());
        }
        fp_.leave_library();  // what the constructor set is the library's
    }

    simuser_function* simuser() const { return library_->simuser(); }

    // The scenario's closed loop, every step into sinks and on_step(const StepRecord&); the
    // reference is a copy, so that every run starts from the same one. Stops early, as
    // interrupted, on Ctrl-C.
    template <class OnStep>
    SideOutcome run(const Scenario& sc, const Reference& reference, TraceSinks& sinks, OnStep&& on_step)
    {
        Reference own = reference;
        StopRequest unused;
        RunLibrarySide loop{sc, reference, nullptr, unused};
        Recorder<OnStep> recorder{sinks, on_step};
        SideOutcome how;
        try {
            loop.loop(simuser(), recorder, own, fp_, [] {});
        } catch (const StopRequested&) {
            how.end = SideEnd::failed;
            how.message = "interrupted";
        } catch (const VectorsOverrun& e) {
            how.end = SideEnd::wrote_where_it_must_not;
            how.message = e.what();
        }
        how.steps = recorder.steps;
        return how;
    }

private:
    template <class OnStep>
    struct Recorder {
        TraceSinks& sinks;
        OnStep& on_step;
        std::int64_t steps = 0;
        [[gnu::always_inline]] void record(const StepRecord& s)
        {
            sinks.record(s);
            on_step(s);
            ++steps;
        }
        void tick(std::int64_t k)
        {
            sinks.tick(k);
            if (interrupt_requested()) {
                throw StopRequested{};
            }
        }
    };

    FloatingPointSwitch fp_;  // taken before the library is loaded: simhost's own control
    std::unique_ptr<SimuserLibrary> library_;
};
