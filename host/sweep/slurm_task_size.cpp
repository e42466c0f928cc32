/*
 * Picks how many cases an array task runs from a short local measurement and the CPUs a cluster
 * offers. time_some_cases runs a spread sample of the unfinished cases for a mean wall time;
 * sbatch_cpus_per_task and sbatch_partitions read the user's sbatch words; cluster_cpus asks sinfo
 * and hands its text to partition_cpus. choose_cases_per_task does the arithmetic on such results
 * and runs nothing itself. A missing measurement or CPU count travels as an empty optional, and
 * the choice then falls back to a coarser rule.
 */
#include "sweep/slurm_task_size.h"

#include "os/interrupt.h"
#include "os/platform.h"
#include "sweep/child_process.h"
#include "sweep/local_engine.h"
#include "sweep/sweep_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <sstream>

namespace fs = std::filesystem;

namespace {

constexpr double SINFO_TIMEOUT_S = 60.0;

// Two significant digits and the unit that suits them: "8.5 ms", "1.4 s", "390 ms", "12 s".
std::string about(double seconds)
{
    double v = seconds;
    const char* unit = "s";
    if (seconds > 0.0 && seconds < 1e-3) {
        v = seconds * 1e6;
        unit = "us";
    } else if (seconds > 0.0 && seconds < 1.0) {
        v = seconds * 1e3;
        unit = "ms";
    }
    return v >= 10.0 ? fmt::format("{:.0f} {}", v, unit) : fmt::format("{:.2g} {}", v, unit);
}

// Rounds up, for a >= 0 and b > 0: 100 cases over 8 slots give 107 / 8 = 13.
std::int64_t ceil_div(std::int64_t a, std::int64_t b)
{
    return (a + b - 1) / b;
}

// A count of a word: the whole of it, 1 or more.
std::optional<std::int64_t> count_of(std::string_view text)
{
    std::int64_t n = 0;
    // from_chars stops at the first character that is not a digit, so the end is compared too:
    // "4x" is refused, as are "0" and a number too large for 64 bits.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (error != std::errc() || end != text.data() + text.size() || n < 1) {
        return std::nullopt;
    }
    return n;
}

// The value of an sbatch option in the words: "-X V", "-XV", "--long=V" or "--long V"; the
// last one given.
std::optional<std::string> sbatch_value(const std::vector<std::string>& args, const std::string& short_name,
                                        const std::string& long_name)
{
    std::optional<std::string> value;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool has_next = i + 1 < args.size();
        if (a == long_name || a == short_name) {
            if (has_next) {
                // Steps over the value, so that it is not read as an option in its turn.
                value = args[++i];
            }
        } else if (a.starts_with(long_name + "=")) {
            value = a.substr(long_name.size() + 1);
        } else if (a.size() > short_name.size() && a.starts_with(short_name) && !a.starts_with("--")) {
            value = a.substr(short_name.size());
        }
    }
    return value;
}

}  // namespace

TaskSize choose_cases_per_task(const TaskSizeInputs& in)
{
    const std::int64_t cases = std::max<std::int64_t>(1, in.cases);
    const std::int64_t most_tasks = std::max<std::int64_t>(1, in.most_tasks);
    const std::int64_t least = ceil_div(cases, most_tasks);  // the array's limit
    const std::string within = fmt::format("as few as keep the array within {} tasks", most_tasks);
    if (!in.timing || in.timing->timed < 1) {
        return {least, fmt::format("{} cases per task: no case could be timed here, so {}", least, within)};
    }
    const std::int64_t j = std::max(1, in.cases_at_once);
    // The floor keeps the divisions below finite when the mean is 0.
    const double c = std::max(in.timing->mean_s, 1e-6);
    // A task of K cases, j at once, takes about ceil(K/j)·c: whole rounds of j cases.
    const auto rounds_within = [&](double seconds) {
        // At least one round, even when a single case outlasts the target: at c = 20 s, floor(10 /
        // 20) is 0 and becomes 1.
        return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::floor(seconds / c)));
    };
    const auto rounds_over = [&](double seconds) {
        return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(seconds / c)));
    };
    const std::int64_t longest = j * rounds_within(LONGEST_TASK_S);
    // std::clamp needs a low bound no higher than the high one, which the min guarantees. With c =
    // 8.5 ms and j = 1, longest is floor(10 / 0.0085) = 1176 and shortest is ceil(1 / 0.0085) =
    // 118.
    const std::int64_t shortest = std::min(longest, j * rounds_over(SHORTEST_TASK_S));
    const std::string longest_text = fmt::format("so that a task takes at most {}", about(LONGEST_TASK_S));
    std::int64_t k = longest;
    std::string from = longest_text;
    if (in.slots && *in.slots >= 1) {
        const std::int64_t spread = ceil_div(cases, *in.slots);
        // With those bounds and 6 slots, 10000 cases spread to 1667 and are cut to 1176, 3000
        // spread to 500 and stay, and 300 spread to 50 and are raised to 118.
        k = std::clamp(spread, shortest, longest);
        from = k == spread    ? fmt::format("one task for each of the {} that can run at once ({})", *in.slots, in.slots_from)
               : k == shortest ? fmt::format("so that a task takes at least {}", about(SHORTEST_TASK_S))
                               : longest_text;
    }
    // Applied after the clamp, so that the array's limit overrides the task length.
    if (k < least) {
        k = least;
        from = within;
    }
    // least cannot exceed cases, so this cap does not undo the array's limit.
    if (k >= cases) {
        k = cases;
        from = "every case in one task";
    }
    const std::string each = fmt::format("{}{}", in.timing->limited ? "at least " : "", about(in.timing->mean_s));
    const std::string timed = in.timing->timed == 1 ? "1 case timed" : fmt::format("the mean of {} timed", in.timing->timed);
    const std::string at_once = j > 1 ? fmt::format(", {} at once in a task", j) : "";
    // The length counts whole rounds: K = 10 with j = 4 is 3 rounds, so 3c.
    return {k, fmt::format("{} cases per task, {}: a case takes {} here ({}){}, a task about {}", k, from, each, timed,
                           at_once, about(static_cast<double>(ceil_div(k, j)) * c))};
}

std::optional<CaseTiming> time_some_cases(const CasePlan& plan, const fs::path& dir, const ResultStore& store)
{
    // The cases to time, spread over those without a result (their cost may follow an axis).
    const std::int64_t missing = store.cases() - store.count();
    if (missing < 1) {
        return std::nullopt;
    }
    const std::int64_t wanted = std::min<std::int64_t>(TIMED_CASES, missing);
    std::vector<std::int64_t> sample;
    std::int64_t seen = 0;
    for (std::int64_t c = 0; c < store.cases() && static_cast<std::int64_t>(sample.size()) < wanted; ++c) {
        if (store.has(c)) {
            continue;
        }
        // The n-th pick, from 0, is the missing case of rank n * missing / wanted, rounded down:
        // 100 missing and 8 wanted give ranks 0, 12, 25, 37, 50, 62, 75 and 87.
        if (seen == static_cast<std::int64_t>(sample.size()) * missing / wanted) {
            sample.push_back(c);
        }
        ++seen;
    }

    // Their own folder (their traces, when the sweep keeps them), on the sweep's file system.
    const fs::path folder = dir / "slurm" / fmt::format("timing-{}", current_process_id());
    // Removes the folder on a return and on a throw alike; the error_code form keeps the
    // destructor itself from throwing.
    struct Removed {
        fs::path path;
        ~Removed()
        {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } removed{folder};
    std::error_code ec;
    fs::create_directories(folder, ec);
    CasePlan timing = plan;
    timing.dir = folder;
    timing.inputs = nullptr;  // checked already; the nodes check them again
    // The shorter limit applies, and a plan timeout of 0 or less counts as none: 3 s stays 3 s,
    // while 60 s and 0 both become 5 s.
    timing.timeout = plan.timeout > 0.0 ? std::min(plan.timeout, TIMED_CASE_LIMIT_S) : TIMED_CASE_LIMIT_S;

    CaseTiming t;
    double total = 0.0;
    std::size_t next = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto spent = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    const CasesEnd end = run_cases(
        timing,
        [&]() -> std::optional<std::int64_t> {
            // The budget counts once a case has been timed, so a slow first case still yields a
            // mean. A case cut off by the limit ends the sampling. With 0.3 s cases, about seven
            // are run.
            if (next >= sample.size() || t.limited || (t.timed > 0 && spent() >= TIMING_BUDGET_S)) {
                return std::nullopt;
            }
            return sample[next++];
        },
        1, [](int) { return std::string("timing"); },
        [&](const CaseResult& r) {
            ++t.timed;
            total += r.wall_s;
            // Stopped by the limit here, not by the sweep's own --timeout, which the nodes apply too.
            t.limited = t.limited || (r.status == "timeout" && (plan.timeout <= 0.0 || timing.timeout < plan.timeout));
        },
        [](std::int64_t, const std::string&) {}, nullptr);
    // Checked before the count, so that Ctrl-C ends the call even when some cases were timed.
    if (end == CasesEnd::interrupted) {
        throw SweepInterrupted();
    }
    if (t.timed < 1) {
        return std::nullopt;
    }
    t.mean_s = total / t.timed;
    return t;
}

int sbatch_cpus_per_task(const std::vector<std::string>& sbatch_args)
{
    const std::optional<std::string> value = sbatch_value(sbatch_args, "-c", "--cpus-per-task");
    const std::optional<std::int64_t> n = value ? count_of(*value) : std::nullopt;
    // The cap makes the 64-bit count fit an int; a value that is no count, such as "-c x", gives
    // 1.
    return n ? static_cast<int>(std::min<std::int64_t>(*n, 1 << 20)) : 1;
}

std::vector<std::string> sbatch_partitions(const std::vector<std::string>& sbatch_args)
{
    std::vector<std::string> names;
    const std::optional<std::string> value = sbatch_value(sbatch_args, "-p", "--partition");
    if (!value) {
        return names;
    }
    std::istringstream list(*value);
    for (std::string name; std::getline(list, name, ',');) {
        // Empty pieces are dropped: "a,,b" names a and b.
        if (!name.empty()) {
            names.push_back(name);
        }
    }
    return names;
}

std::optional<std::int64_t> partition_cpus(const std::vector<std::string>& partitions, const std::string& sinfo_lines)
{
    std::optional<std::int64_t> cpus;
    std::vector<std::string> counted;
    std::istringstream lines(sinfo_lines);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string name, counts;
        if (!(words >> name >> counts)) {
            continue;
        }
        const bool is_default = name.ends_with("*");
        if (is_default) {
            name.pop_back();
        }
        const bool wanted = partitions.empty() ? is_default : std::ranges::find(partitions, name) != partitions.end();
        // A partition counts once, even if sinfo lists it on several lines.
        if (!wanted || std::ranges::find(counted, name) != counted.end()) {
            continue;
        }
        std::int64_t allocated = 0, idle = 0, other = 0, total = 0;
        char s1 = 0, s2 = 0, s3 = 0;
        std::istringstream fields(counts);
        // A line that does not parse is skipped before its name is marked as counted, so a later
        // line of that partition can still count.
        if (!(fields >> allocated >> s1 >> idle >> s2 >> other >> s3 >> total) || s1 != '/' || s2 != '/' || s3 != '/' ||
            total < other || other < 0) {
            continue;
        }
        counted.push_back(name);
        // For 10/20/8/38 this adds 38 - 8 = 30, busy CPUs included.
        cpus = cpus.value_or(0) + (total - other);  // down or drained ones run nothing
    }
    // Zero is told as none, because a slot count has to be 1 or more to divide by.
    if (cpus && *cpus < 1) {
        return std::nullopt;
    }
    return cpus;
}

std::optional<std::int64_t> cluster_cpus(const std::vector<std::string>& partitions)
{
    ProgramResult r;
    try {
        // The format puts the name before the counts, as partition_cpus reads them. An exception,
        // a timeout, a signal and a nonzero exit all end as none.
        r = run_and_capture({"sinfo", "-h", "-o", "%P %C"}, SINFO_TIMEOUT_S);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (r.timed_out || r.end.signaled || r.end.code != 0) {
        return std::nullopt;
    }
    return partition_cpus(partitions, r.out);
}
