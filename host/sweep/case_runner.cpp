#include "sweep/case_runner.h"

#include "library/side_process.h"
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

const std::set<std::string> NOT_METRICS = {"effective_scenario", "why_null", "wall_time_s", "steps_per_second",
                                           "complete", "stopped"};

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
            end = err.size();
        }
        std::string line = err.substr(from, end - from);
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
    flatten(nlohmann::ordered_json::parse(summary_json(SummaryReport{})), "", names);
    return names;
}

nlohmann::json metric_values(const nlohmann::json& summary, const std::vector<std::string>& columns)
{
    nlohmann::json values = nlohmann::json::array();
    for (const auto& name : columns) {
        const nlohmann::json* v = find(summary, name);
        values.push_back(v != nullptr && (v->is_number() || v->is_boolean()) ? *v : nlohmann::json());
    }
    return values;
}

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
    if (plan.timeout > 0.0) {
        c.argv.push_back("--timeout");
        c.argv.push_back(shortest(plan.timeout));
    }
    return c;
}

std::string case_not_run(const ChildEnd& end, const std::string& err)
{
    const std::string message = run_message(err);
    if (!end.signaled && end.code == 2 && message.find(FolderLock::BUSY_TEXT) != std::string::npos) {
        return message;
    }
    if (!end.signaled && end.code == 3) {
        for (const int request : {SIGTERM, SIGINT, SIGHUP}) {
            if (message.find(": signal " + describe_signal(request)) != std::string::npos) {
                return "its library was stopped from outside (" + message + ")";
            }
        }
    }
    return {};
}

bool case_interrupted(const ChildEnd& end)
{
    return (!end.signaled && end.code == 130) || (end.signaled && (end.code == SIGINT || end.code == SIGTERM));
}

CaseResult case_result(const CasePlan& plan, const CaseCommand& command, std::int64_t case_number, const ChildEnd& end,
                       const std::string& out, const std::string& err)
{
    CaseResult r;
    r.case_number = case_number;
    r.metrics = nlohmann::json::array();
    const std::string message = run_message(err);
    if (end.signaled) {
        r.status = end.code == SIGKILL && plan.timeout > 0.0 ? "timeout" : "crashed";
        r.message = r.status == "timeout" ? fmt::format("no result within the --timeout of {} s", shortest(plan.timeout))
                                          : fmt::format("simhost ended by signal {} ({})", end.code, strsignal(end.code));
        return r;
    }
    if (end.code == 3) {
        const bool timed_out = message.find("--timeout") != std::string::npos;
        r.status = timed_out ? "timeout" : "crashed";
        r.message = timed_out ? fmt::format("no result within the --timeout of {} s", shortest(plan.timeout)) : message;
        return r;
    }
    if (end.code != 0) {
        r.status = "failed";
        r.message = message.empty() ? fmt::format("simhost run ended with status {}", end.code) : message;
        return r;
    }
    const std::string text = command.summary_file.empty() ? out : read_all(command.summary_file);
    const auto summary = nlohmann::json::parse(text, nullptr, false);
    if (summary.is_discarded() || !summary.is_object()) {
        r.status = "failed";
        r.message = "the case's summary.json could not be read";
        return r;
    }
    r.status = "ok";
    r.metrics = metric_values(summary, plan.columns);
    r.steps_per_second = summary.value("steps_per_second", 0.0);
    return r;
}
