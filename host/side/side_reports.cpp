/*
 * Turns the outcome of a library side into one-line messages for the user. One function words a
 * stop during loading, another a stop during the steps, and a third trouble after the last step,
 * which it hands on to the second with a changed outcome. The notice for a quiet library is
 * separate: it describes a call still in progress, so it needs no outcome.
 */
#include "side/side_reports.h"

#include "os/platform.h"
#include "text/numbers.h"

#include <fmt/format.h>

std::string describe_load_stop(const SideOutcome& how, double timeout)
{
    switch (how.end) {
    case SideEnd::crashed: return "the library crashed while loading: " + describe_cause(how);
    case SideEnd::timed_out: return fmt::format("loading the library took longer than the --timeout of {} s", timeout);
    case SideEnd::wrote_where_it_must_not:
        return std::string("the library wrote where it must not") + (how.step_known ? " while loading: " : ": ") +
               describe_cause(how);
    // A plain exit lands here, as does every end without its own case. A failed load does not come
    // this way from start_library_side, which throws BadInput for it.
    default: return "the library ended its process while loading (" + describe_cause(how) + ")";
    }
}

std::string describe_after_last_step(const SideOutcome& how, double timeout)
{
    if (!how.after_last_step) {
        return {};
    }
    // Handled before describe_stop, whose wording for a lingering side gives neither the grace
    // period nor the fact that all steps were done.
    if (*how.after_last_step == SideEnd::lingered) {
        return fmt::format("the library was still running {} s after the last step and was ended; every step was done",
                           SIDE_END_GRACE_S);
    }
    // Work on a copy whose end is the later one, so that describe_stop picks its words by what
    // happened after the steps; the caller's outcome stays unchanged.
    SideOutcome after = how;
    after.end = *how.after_last_step;
    return describe_stop(after, "after the last step", timeout) + "; every step was done";
}

std::string describe_stop(const SideOutcome& how, const std::string& where_given, double timeout)
{
    // Where the step is not known, none is named.
    const std::string where = how.step_known ? " " + where_given : std::string();
    switch (how.end) {
    case SideEnd::crashed: return "the library crashed" + where + ": " + describe_cause(how);
    case SideEnd::timed_out:
        return fmt::format("the library timed out{}: still running after the --timeout of {} s", where, timeout);
    case SideEnd::exited: return "the library ended its process" + where + " (" + describe_cause(how) + ")";
    case SideEnd::failed: return "the library side failed" + where + ": " + describe_cause(how);
    case SideEnd::wrote_where_it_must_not: return "the library wrote where it must not" + where + ": " + describe_cause(how);
    case SideEnd::lingered: return "the library was still running" + where + " and was ended";
    // An ordinary finish is nothing to report and gives an empty string.
    case SideEnd::finished: break;
    }
    return {};
}

// The clearing sequence goes out only when stderr is a terminal, which keeps escape codes out of
// redirected output.
std::string quiet_library_notice(const std::string& command, std::int64_t step, std::optional<double> t,
                                 const std::string& loading)
{
    // A progress bar on the terminal's line goes first.
    const std::string clear = stderr_is_terminal() ? "\r\033[K" : "";
    // Step 0 is a real step; only a negative one means loading. Without t the time is left out:
    // "has not returned from step 7 yet".
    const std::string what =
        step < 0 ? "has not finished loading"
                 : fmt::format("has not returned from step {}{} yet", step, t ? fmt::format(" (t = {} s)", readable(*t)) : "");
    return fmt::format("{}simhost {}: after {} s, {} {}; Ctrl-C ends it, and --timeout SECONDS ends a {} "
                       "that takes longer\n",
                       clear, command, readable(SIDE_QUIET_S), step < 0 ? loading : std::string("the library"), what,
                       command);
}
