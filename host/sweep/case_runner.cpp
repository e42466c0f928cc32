/*
 * Turns a sweep's case into a "simhost run" command line, and the way that process ended into the
 * case's outcome. case_command() decides where the summary goes, a file in the case's folder or
 * standard output, and case_outcome() reads it from the same place, so both need the same
 * CaseCommand. The metric columns come from flattening the summary of an empty report;
 * metric_values() then looks up those dotted names in each complete case's summary, which keeps
 * values and columns in the same order.
 */
#include "sweep/case_runner.h"

#include "os/folder_lock.h"
#include "scenario/scenario.h"
#include "text/numbers.h"
#include "traces/summary.h"

#include <fmt/format.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

namespace fs = std::filesystem;

namespace {

// Members left out of the columns at any depth, with all that is under them. steps_per_second
// still reaches the result, through from_summary().
const std::set<std::string> NOT_METRICS = {"effective_scenario", "why_null", "wall_time_s", "steps_per_second",
                                           "complete", "stopped"};

// Goes down into objects and joins the keys with dots: {"a": {"b": 1}} gives "a.b". Nulls are
// kept, because a metric that has no value in an empty report may have one in a real run; strings
// and arrays give no column.
void flatten(const nlohmann::ordered_json& node, const std::string& prefix, std::vector<std::string>& names)
{
    for (const auto& [key, value] : node.items()) {
        if (NOT_METRICS.count(key) != 0) {
            continue;
        }
        const std::string name = prefix.empty() ? key : prefix + "." + key;
        if (value.is_object()) {
            flatten(value, name, names);
        } else if (value.is_number() || value.is_boolean() || value.is_null()) {
            names.push_back(name);
        }
    }
}

// Undoes the naming of flatten(): for "a.b" the first round takes "a" and moves from to 2, the
// second finds no dot and returns member "b". Null when a part is missing or its parent is no
// object. The pointer is into summary and lives no longer than it.
const nlohmann::json* find(const nlohmann::json& summary, const std::string& dotted)
{
    const nlohmann::json* node = &summary;
    std::size_t from = 0;
    while (true) {
        const auto dot = dotted.find('.', from);
        const std::string part = dotted.substr(from, dot == std::string::npos ? std::string::npos : dot - from);
        if (!node->is_object() || !node->contains(part)) {
            return nullptr;
        }
        node = &(*node)[part];
        if (dot == std::string::npos) {
            return node;
        }
        from = dot + 1;
    }
}

// The last line the run wrote about itself, without "simhost run: ".
std::string run_message(const std::string& err)
{
    std::string last;
    std::size_t from = 0;
    while (from < err.size()) {
        auto end = err.find('\n', from);
        if (end == std::string::npos) {
            // A last line without a newline still counts; from then passes the size and ends the
            // loop.
            end = err.size();
        }
        std::string line = err.substr(from, end - from);
        // Warnings and empty lines are skipped, so that a warning written after the error does not
        // hide it.
        if (!line.empty() && line.rfind("simhost: warning:", 0) != 0) {
            last = line;
        }
        from = end + 1;
    }
    for (const char* prefix : {"simhost run: ", "simhost: "}) {
        if (last.rfind(prefix, 0) == 0) {
            last.erase(0, std::strlen(prefix));
            break;
        }
    }
    return last;
}

// A file that cannot be opened gives an empty string, which case_outcome() then finds to be no
// JSON.
std::string read_all(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::vector<std::string> metric_columns()
{
    // Every summary has the same members, a report of nothing included.
    std::vector<std::string> names;
    const SummaryReport nothing;
    flatten(nlohmann::ordered_json::parse(summary_json(nothing)), "", names);
    return names;
}

// One value for each column, in the order of columns. A name that is not found, or whose value is
// neither number nor boolean, gives null, so the places never shift.
nlohmann::json metric_values(const nlohmann::json& summary, const std::vector<std::string>& columns)
{
    nlohmann::json values = nlohmann::json::array();
    for (const auto& name : columns) {
        const nlohmann::json* v = find(summary, name);
        // A report of a step (read_past_inputs: {"step", "output"}) is null in a summary of
        // nothing, so its column is the report itself: it holds the step.
        if (v != nullptr && v->is_object() && v->contains("step")) {
            v = &(*v)["step"];
        }
        values.push_back(v != nullptr && (v->is_number() || v->is_boolean()) ? *v : nlohmann::json());
    }
    return values;
}

// With traces the case writes into its own folder, cases/N, and summary_file names the summary
// there. Without them the output files are switched off, the output is "-" and summary_file stays
// empty, which tells case_outcome() to parse the standard output.
CaseCommand case_command(const CasePlan& plan, std::int64_t case_number)
{
    CaseCommand c;
    c.argv = {plan.simhost.string(), "run", plan.space->sweep().scenario.string(), "--quiet"};
    for (const auto& set : plan.space->overrides(case_number)) {
        c.argv.push_back("--set");
        c.argv.push_back(set);
    }
    if (plan.space->sweep().traces) {
        const fs::path dir = plan.dir / "cases" / std::to_string(case_number);
        c.argv.push_back("-o");
        c.argv.push_back(dir.string());
        c.summary_file = dir / "summary.json";
    } else {
        for (const char* off : {"output.csv=false", "output.vcd=false", "output.plot=false", "output.inputs=false"}) {
            c.argv.push_back("--set");
            c.argv.push_back(off);
        }
        c.argv.push_back("-o");
        c.argv.push_back("-");
    }
    // A timeout of 0 or less means no limit, and the option is not passed.
    if (plan.timeout > 0.0) {
        c.argv.push_back("--timeout");
        c.argv.push_back(shortest(plan.timeout));
    }
    return c;
}

// Tries the folder's lock and lets it go again on return, so an empty answer says only that the
// folder was not held at that moment. Without traces there is no case folder to hold.
std::string case_folder_busy(const CasePlan& plan, std::int64_t case_number)
{
    if (!plan.space->sweep().traces) {
        return {};
    }
    try {
        const FolderLock held(plan.dir / "cases" / std::to_string(case_number));
    } catch (const FolderLock::Busy& e) {
        return e.what();
    } catch (const std::runtime_error&) {
        return {};  // a folder that cannot be made: the case's run says why
    }
    return {};
}

namespace {

// simhost run's exit statuses (commands/exit_status.h, the layer above this one).
enum RunStatus : int { run_done = 0, run_file_not_written = 1, run_bad_input = 2, run_library_stopped = 3, run_interrupted = 130 };

// For a case that gets a row with a status; kind keeps its default. no_result() is the counterpart
// for a case that ended without one.
CaseOutcome ended_with(const std::string& status, const std::string& message, std::int64_t case_number)
{
    CaseOutcome o;
    o.result.case_number = case_number;
    o.result.status = status;
    o.result.message = message;
    return o;
}

CaseOutcome no_result(CaseOutcome::Kind kind, const std::string& why)
{
    CaseOutcome o;
    o.kind = kind;
    o.why = why;
    return o;
}

// The outcome of a run that wrote its summary.
CaseOutcome from_summary(const CasePlan& plan, const nlohmann::json& summary, std::int64_t case_number)
{
    const std::string outcome = summary.value("outcome", "");
    // The type is checked first because get<std::string>() throws on a null.
    const std::string stopped = summary.contains("stopped") && summary["stopped"].is_string() ? summary["stopped"].get<std::string>() : "";
    if (outcome == "complete") {
        CaseOutcome o = ended_with("ok", "", case_number);
        o.result.metrics = metric_values(summary, plan.columns);
        o.result.steps_per_second = summary.value("steps_per_second", 0.0);
        return o;
    }
    if (outcome == "interrupted") {
        return no_result(CaseOutcome::interrupted, stopped);
    }
    if (outcome == "terminated") {
        return no_result(CaseOutcome::not_run, "its library was stopped from outside (" + stopped + ")");
    }
    if (outcome == "timeout") {
        return ended_with("timeout", fmt::format("no result within the --timeout of {} s", shortest(plan.timeout)), case_number);
    }
    // Any other outcome counts as a crash, with the summary's own reason as the message.
    return ended_with("crashed", stopped, case_number);
}

}  // namespace

// The checks run from the outside in: a lost process, then a signal, then the exit status, and
// only for statuses 0 and 3 the summary. Interrupted, lost and refused runs give no result, so
// they are not taken for a failure of the case.
CaseOutcome case_outcome(const CasePlan& plan, const CaseCommand& command, std::int64_t case_number,
                         const ChildEnd& end, const std::string& out, const std::string& err, double wall_s)
{
    const std::string message = run_message(err);
    if (end.lost) {
        return no_result(CaseOutcome::not_run, "the template process it was forked from ended before it");
    }
    if (end.signaled) {  // simhost itself
        if (end.code == SIGINT || end.code == SIGTERM) {
            return no_result(CaseOutcome::interrupted, "");
        }
        // SIGKILL counts as the timeout only when the plan sets one; without it the same signal is
        // reported as a crash.
        const bool timeout = end.code == SIGKILL && plan.timeout > 0.0;
        return ended_with(timeout ? "timeout" : "crashed",
                          timeout ? fmt::format("no result within the --timeout of {} s", shortest(plan.timeout))
                                  : fmt::format("simhost ended by signal {} ({})", end.code, strsignal(end.code)),
                          case_number);
    }
    switch (end.code) {
    case run_interrupted: return no_result(CaseOutcome::interrupted, "");
    case run_file_not_written: return no_result(CaseOutcome::host_failed, message);
    case run_bad_input:
        if (const std::string busy = case_folder_busy(plan, case_number); !busy.empty()) {
            return no_result(CaseOutcome::not_run, busy);  // still held: what refused the run
        }
        return ended_with("failed", message.empty() ? "simhost run ended with status 2" : message, case_number);
    case run_done:
    // Both statuses can come with a summary, so both go on to read it below.
    case run_library_stopped: break;
    default: return ended_with("failed", fmt::format("simhost run ended with status {}", end.code), case_number);
    }
    const bool done = end.code == run_done;
    std::string text = out;
    if (!command.summary_file.empty()) {
        // A run stopped by its library has its summary under another name in the same folder.
        // Without traces both kinds come from the standard output.
        const fs::path file = done ? command.summary_file : command.summary_file.parent_path() / "summary.partial.json";
        text = read_all(file);
    }
    // With false as the last argument a syntax error gives a discarded value instead of an
    // exception.
    const auto summary = nlohmann::json::parse(text, nullptr, false);
    if (!summary.is_discarded() && summary.is_object() && summary.contains("outcome")) {
        return from_summary(plan, summary, case_number);
    }
    // Status 0 promises a summary, so its absence is a failure of the case and not a crash of the
    // library.
    if (done) {
        return ended_with("failed", "the case's summary.json could not be read", case_number);
    }
    // No summary: the library crashed, ended its process or hung while loading.
    const bool timeout = plan.timeout > 0.0 && wall_s >= plan.timeout;
    // Only the wall time tells a hang from a crash here: with a timeout of 10 s, an end after 10.2
    // s is a timeout and one after 3 s a crash.
    return ended_with(timeout ? "timeout" : "crashed",
                      timeout ? fmt::format("no result within the --timeout of {} s", shortest(plan.timeout)) : message,
                      case_number);
}
