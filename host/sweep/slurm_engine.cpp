#include "sweep/slurm_engine.h"

#include "os/interrupt.h"
#include "os/platform.h"
#include "sweep/child_process.h"
#include "sweep/input_files.h"
#include "sweep/local_engine.h"
#include "sweep/slurm_task_size.h"
#include "text/words.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr double CLIENT_TIMEOUT_S = 60.0;  // every sbatch, squeue, scancel call
constexpr auto POLL_INTERVAL = std::chrono::seconds(2);

fs::path slurm_dir(const fs::path& dir)
{
    return dir / "slurm";
}

// A file that is absent or cannot be opened reads as empty text, not as an error. queued() relies
// on this: no jobs.txt means no submitted jobs.
std::string read_all(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The temporary file lies beside the target, so the rename replaces the target in one step and a
// reader sees the old text or the new, not a part. The process id in its name keeps two processes
// from writing the same temporary file.
void write_file(const fs::path& p, const std::string& text, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write |
                                                                                fs::perms::group_read | fs::perms::others_read)
{
    const fs::path tmp = p.string() + fmt::format(".tmp-{}", current_process_id());
    {
        std::ofstream out(tmp, std::ios::binary);
        out << text;
        if (!out.flush()) {
            throw std::runtime_error(p.string() + ": cannot write");
        }
    }
    std::error_code ec;
    // Set before the rename, so that a script is already executable when it appears under its
    // final name.
    fs::permissions(tmp, perms, ec);
    fs::rename(tmp, p, ec);
    if (ec) {
        fs::remove(tmp, ec);
        throw std::runtime_error(p.string() + ": cannot write: " + ec.message());
    }
}

// Quotes every word, plain ones too, so the line can be pasted into a shell or put in a script and
// splits into the same arguments again.
std::string command_line(const std::vector<std::string>& argv)
{
    std::string line;
    for (const auto& a : argv) {
        line += line.empty() ? "" : " ";
        line += shell_word(a);
    }
    return line;
}

// The job id that sbatch --parsable printed ("123" or "123;cluster").
std::string job_id(const ProgramResult& r)
{
    // Cuts at the cluster separator or the line end: "123;cluster\n" gives "123".
    std::string id = r.out.substr(0, r.out.find_first_of(";\r\n"));
    // Digits only, because the id goes on into --dependency, squeue -j and jobs.txt. Other output
    // with exit status 0 still counts as a failed submission.
    if (r.timed_out || r.end.signaled || r.end.code != 0 || id.empty() ||
        id.find_first_not_of("0123456789") != std::string::npos) {
        throw std::runtime_error(fmt::format("sbatch failed{}: {}", r.timed_out ? " (no answer in time)" : "",
                                             r.err.empty() ? r.out : r.err.substr(0, r.err.find_last_not_of("\r\n") + 1)));
    }
    return id;
}

// The sweep's jobs still in the queue (pending or running), from jobs.txt and squeue.
QueuedJobs queued(const fs::path& dir)
{
    QueuedJobs q;
    std::istringstream jobs(read_all(slurm_dir(dir) / "jobs.txt"));
    for (std::string id; jobs >> id;) {
        q.submitted.push_back(id);
    }
    if (q.submitted.empty()) {
        return q;
    }
    std::string list;
    for (const auto& id : q.submitted) {
        list += (list.empty() ? "" : ",") + id;
    }
    ProgramResult r;
    try {
        // %F prints an array's base job id for each of its tasks, so the output can be compared
        // with the ids in jobs.txt; %i would give forms such as 123_4.
        r = run_and_capture({"squeue", "-h", "-o", "%F", "-j", list}, CLIENT_TIMEOUT_S);
    } catch (const std::exception& e) {
        q.unknown = e.what();  // no squeue here
        return q;
    }
    // An empty still list means that the jobs are gone only when unknown is empty too, so callers
    // have to look at both.
    if (r.timed_out || r.end.signaled) {
        q.unknown = "squeue gave no answer in time";
        return q;
    }
    if (r.end.code != 0) {
        return q;  // "Invalid job id": they have all left the queue
    }
    std::istringstream lines(r.out);
    for (std::string id; lines >> id;) {
        // squeue can print several lines for one array, all with the same base id, so repeats are
        // dropped.
        if (std::find(q.still.begin(), q.still.end(), id) == q.still.end()) {
            q.still.push_back(id);
        }
    }
    return q;
}

// A path in an sbatch --output: Slurm reads %j, %A, %a... in it as patterns, so a % of the
// path itself is written %%. A backslash would turn the patterns off altogether, and there
// is no way of writing one: such a folder cannot hold the logs.
std::string slurm_file_pattern(const fs::path& path)
{
    // Only the folder may pass through here: /data/50% becomes /data/50%%. The caller adds its own
    // /task-%A_%a.out afterwards, since those patterns would be escaped as well.
    const std::string text = path.string();
    if (text.find('\\') != std::string::npos) {
        throw std::invalid_argument(text + ": Slurm takes a backslash in a log's name to mean \"no patterns\", so the "
                                    "tasks' logs cannot be named in this folder; give a folder without one");
    }
    std::string out;
    for (char c : text) {
        out += c == '%' ? std::string("%%") : std::string(1, c);
    }
    return out;
}

// With exec the program takes the shell's place, so the job's signals and exit status are its own.
// The what text lands in a shell comment unquoted and must stay on one line.
std::string script(const std::string& what, const std::vector<std::string>& argv)
{
    return "#!/bin/sh\n# simhost sweep: " + what + ", written by simhost sweep --engine slurm.\nexec " + command_line(argv) +
           "\n";
}

}  // namespace

// Within single quotes the shell expands nothing, so spaces, $ and backslashes pass unchanged.
// it's becomes 'it'\''s', and an empty word becomes '', which still counts as an argument.
std::string shell_word(const std::string& word)
{
    std::string out = "'";
    for (char c : word) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

QueuedJobs queued_sweep_jobs(const fs::path& dir)
{
    return queued(dir);
}

// Runs the same escaping as a submission and drops the text, so that a caller can refuse the
// folder before anything is written. The separate exception type lets it tell this case from other
// failures.
void check_slurm_folder(const fs::path& dir)
{
    try {
        (void)slurm_file_pattern(slurm_dir(dir) / "logs");
    } catch (const std::invalid_argument& e) {
        throw SlurmFolderRefused(e.what());
    }
}

namespace {

// What Slurm still says of a job that has left the queue (scontrol keeps it for MinJobAge):
// "JobState=FAILED Reason=JobLaunchFailure on n3", or empty.
std::string slurm_verdict(const std::string& job)
{
    ProgramResult r;
    try {
        r = run_and_capture({"scontrol", "show", "job", "-o", job}, CLIENT_TIMEOUT_S);
    } catch (const std::exception&) {
        return "";
    }
    if (r.timed_out || r.end.signaled || r.end.code != 0) {
        return "";
    }
    std::istringstream words(r.out);
    std::string state, reason, nodes;
    for (std::string word; words >> word;) {
        const auto take = [&](const char* key, std::string& into) {
            if (word.starts_with(key)) {
                into = word.substr(std::string_view(key).size());
            }
        };
        take("JobState=", state);
        take("Reason=", reason);
        take("NodeList=", nodes);
    }
    if (state.empty()) {
        return "";
    }
    return "JobState=" + state + (reason.empty() || reason == "None" ? "" : " Reason=" + reason) +
           (nodes.empty() || nodes == "(null)" ? "" : " on " + nodes);
}

// The collect job ended without writing its status: what Slurm says of it, and whether any job
// of the sweep wrote a log. None did when the nodes cannot open DIR/slurm/logs (a folder on
// this machine's own disk, or /tmp, which each node has of its own): every job fails to start.
std::string why_no_status(const fs::path& dir, const SlurmJobs& jobs)
{
    const fs::path logs = slurm_dir(dir) / "logs";
    const std::string collect = slurm_verdict(jobs.collect), array = slurm_verdict(jobs.array);
    std::string text = fmt::format("the collect job {} ended without a status", jobs.collect);
    if (!collect.empty()) {
        text += " (Slurm: " + collect + (array.empty() ? "" : fmt::format("; job array {}: {}", jobs.array, array)) + ")";
    }
    std::error_code ec;
    bool any_log = false;
    for (fs::directory_iterator it(logs, ec), end; !ec && it != end && !any_log; it.increment(ec)) {
        any_log = it->path().filename().string().ends_with("-" + jobs.collect + ".out") ||
                  it->path().filename().string().starts_with("task-" + jobs.array + "_");
    }
    if (!any_log) {
        return text + fmt::format(", and no job of the sweep wrote a log into {}: the nodes cannot open that folder, it "
                                  "seems. The output folder must be on a file system the nodes share (not this "
                                  "machine's own disk or /tmp), as must simhost, the sweep file and its inputs",
                                  logs.string());
    }
    return text + fmt::format(" (cancelled, or it failed to start: see {})", logs.string());
}

}  // namespace

int wait_for_sweep(const fs::path& dir, const SlurmJobs& jobs, bool quiet, std::ostream& out, std::ostream& err)
{
    int failures = 0;
    while (true) {
        if (interrupt_requested()) {
            err << fmt::format("simhost sweep: interrupted; the jobs go on (scancel {} {} stops them)\n", jobs.array,
                               jobs.collect);
            return 130;
        }
        const ProgramResult r = run_and_capture({"squeue", "-h", "-o", "%i", "-j", jobs.collect}, CLIENT_TIMEOUT_S);
        if (r.timed_out || r.end.signaled) {
            if (++failures >= 5) {
                throw std::runtime_error("squeue gave no answer five times in a row");
            }
        } else if (r.end.code != 0 || r.out.find_first_not_of(" \r\n") == std::string::npos) {
            break;  // the collect job has left the queue
        } else {
            failures = 0;
        }
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
    const fs::path status = slurm_dir(dir) / "collect.status";
    std::error_code ec;
    if (!fs::exists(status, ec)) {
        err << "simhost sweep: " << printable(why_no_status(dir, jobs)) << "\n";
        return 3;
    }
    if (!quiet) {
        out << read_all(slurm_dir(dir) / "logs" / ("collect-" + jobs.collect + ".out"));  // its summary and messages
    }
    return std::atoi(read_all(status).c_str());
}

namespace {

// What one submission submits: the array's shape and the two sbatch command lines.
struct Submission {
    std::int64_t cases = 0;
    std::int64_t per_task = 0;  // K
    std::int64_t tasks = 0;     // T
    std::string warning;        // --dry-run: why the cluster would refuse the array
    std::string sizing;         // without --cases-per-task: what K was chosen from
    std::vector<std::string> array;
    std::vector<std::string> collect_after(const std::string& array_id) const
    {
        std::vector<std::string> c = collect_head;
        // Position 3 is just after sbatch, --parsable and --job-name, so collect_head must start
        // with those three words. The option cannot go at the end, because sbatch passes whatever
        // follows the script to the script itself.
        c.insert(c.begin() + 3, "--dependency=afterany:" + array_id);
        return c;
    }
    std::vector<std::string> collect_head;  // without the dependency
};

// DIR/slurm/: the manifest of the cases to run, the task's and the collect job's scripts
// (this simhost with the sweep's own options, every word quoted), the logs' folder.
// The manifest: the cases without a result, one a line, written as they are found.
std::int64_t write_manifest(const fs::path& path, const ResultStore& store)
{
    const fs::path tmp = path.string() + fmt::format(".tmp-{}", current_process_id());
    std::int64_t cases = 0;
    {
        std::ofstream out(tmp, std::ios::binary);
        // A failed write ends the loop early, and the flush below then reports it.
        for (std::int64_t c = 0; c < store.cases() && out; ++c) {
            // Looks for an interrupt once every 1,048,576 cases, so that a huge sweep can be
            // stopped here at little cost. The temporary file is removed and a manifest from
            // before stays as it was.
            if (c % (1 << 20) == 0 && interrupt_requested()) {
                out.close();
                std::error_code ec;
                fs::remove(tmp, ec);
                throw SweepInterrupted();
            }
            if (!store.has(c)) {
                out << c << '\n';
                ++cases;
            }
        }
        if (!out.flush()) {
            std::error_code ec;
            fs::remove(tmp, ec);
            throw std::runtime_error(path.string() + ": cannot write");
        }
    }
    std::error_code ec;
    fs::rename(tmp, path, ec);
    if (ec) {
        fs::remove(tmp, ec);
        throw std::runtime_error(path.string() + ": cannot write: " + ec.message());
    }
    return cases;
}

// The cluster's MaxArraySize (scontrol show config): an array's task indices stay below it,
// and 0 means no arrays at all. None when scontrol is not here or does not say.
std::optional<std::int64_t> cluster_max_array_size()
{
    ProgramResult r;
    try {
        r = run_and_capture({"scontrol", "show", "config"}, CLIENT_TIMEOUT_S);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (r.timed_out || r.end.signaled || r.end.code != 0) {
        return std::nullopt;
    }
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string key, equals;
        std::int64_t value = -1;
        if (words >> key >> equals >> value && key == "MaxArraySize" && equals == "=" && value >= 0) {
            return value;
        }
    }
    return std::nullopt;
}

// K and T for the cases: K as asked, or chosen from what a case costs, timed here, within
// MAX_ARRAY_TASKS and the cluster's MaxArraySize (sweep/slurm_task_size.h). An array the
// cluster would refuse is refused here, naming the limit and the K that fits (sbatch's own
// refusal names neither); --dry-run says so and goes on.
void shape_array(Submission& sub, const CasePlan& plan, const fs::path& dir, const ResultStore& store,
                 const SlurmRequest& request)
{
    const std::optional<std::int64_t> max_size = cluster_max_array_size();
    const std::int64_t most_tasks = std::max<std::int64_t>(1, std::min(MAX_ARRAY_TASKS, max_size.value_or(MAX_ARRAY_TASKS)));
    if (request.cases_per_task > 0) {
        sub.per_task = request.cases_per_task;
    } else {
        const int at_once = sbatch_cpus_per_task(request.sbatch_args);
        const std::vector<std::string> partitions = sbatch_partitions(request.sbatch_args);
        std::optional<std::int64_t> slots;
        std::string slots_from;
        if (const std::optional<std::int64_t> cpus = cluster_cpus(partitions)) {
            slots = std::max<std::int64_t>(1, *cpus / at_once);
            slots_from = fmt::format("{} CPUs in {}{}", *cpus,
                                     partitions.empty() ? "the default partition" : "partition " + join(partitions, ","),
                                     at_once > 1 ? fmt::format(", {} a task", at_once) : "");
        }
        if (request.max_parallel > 0 && (!slots || request.max_parallel < *slots)) {
            slots = request.max_parallel;
            slots_from = "--max-parallel";
        }
        const TaskSize size =
            choose_cases_per_task({sub.cases, time_some_cases(plan, dir, store), at_once, slots, slots_from, most_tasks});
        sub.per_task = size.per_task;
        sub.sizing = size.why;
    }
    sub.tasks = (sub.cases + sub.per_task - 1) / sub.per_task;
    if (!max_size || sub.tasks <= *max_size) {
        return;
    }
    const std::string why =
        *max_size == 0
            ? "this cluster takes no job arrays (MaxArraySize = 0 in scontrol show config)"
            : fmt::format("{} tasks of {} cases are more than one job array may have on this cluster (MaxArraySize = {} "
                          "in scontrol show config: task indices 0 to {}); give --cases-per-task {} or more",
                          sub.tasks, sub.per_task, *max_size, *max_size - 1, (sub.cases + *max_size - 1) / *max_size);
    if (!request.dry_run) {
        throw SlurmRequestRefused(why);
    }
    sub.warning = why;
}

Submission write_submission(const CasePlan& plan, const fs::path& dir, const ResultStore& store,
                            const SlurmRequest& request)
{
    Submission sub;
    sub.cases = store.cases() - store.count();  // the manifest's lines
    shape_array(sub, plan, dir, store, request);
    const fs::path slurm = slurm_dir(dir);
    std::error_code ec;
    fs::create_directories(slurm / "logs", ec);
    if (ec) {
        throw std::runtime_error((slurm / "logs").string() + ": cannot create the folder: " + ec.message());
    }
    sub.cases = write_manifest(slurm / "manifest.txt", store);

    std::vector<std::string> base = {plan.simhost.string(), "sweep", fs::absolute(request.sweep_file).string(), "-o",
                                     dir.string()};
    for (const auto& o : request.overrides) {
        base.insert(base.end(), {"--set", o});
    }
    if (request.timeout > 0.0) {
        base.insert(base.end(), {"--timeout", fmt::format("{}", request.timeout)});
    }
    std::vector<std::string> task = base, collect = base;
    task.insert(task.end(), {"--quiet", "--slurm-task", std::to_string(sub.per_task)});
    if (request.fresh_process) {
        task.emplace_back("--fresh-process");
    }
    collect.emplace_back("--slurm-collect");
    const auto executable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec;
    write_file(slurm / "task.sh", script("one task of the job array", task), executable);
    write_file(slurm / "collect.sh", script("the collect job", collect), executable);
    fs::remove(slurm / "collect.status", ec);

    const std::string chdir = "--chdir=" + fs::current_path().string();
    const std::string limit = request.max_parallel > 0 ? fmt::format("%{}", request.max_parallel) : "";
    sub.array = {"sbatch", "--parsable", "--job-name=simhost-sweep", fmt::format("--array=0-{}{}", sub.tasks - 1, limit),
                 "--output=" + slurm_file_pattern(slurm / "logs") + "/task-%A_%a.out", chdir};
    sub.array.insert(sub.array.end(), request.sbatch_args.begin(), request.sbatch_args.end());
    sub.array.push_back((slurm / "task.sh").string());
    sub.collect_head = {"sbatch", "--parsable", "--job-name=simhost-sweep-collect",
                        "--output=" + slurm_file_pattern(slurm / "logs") + "/collect-%j.out", chdir};
    sub.collect_head.insert(sub.collect_head.end(), request.sbatch_args.begin(), request.sbatch_args.end());
    sub.collect_head.push_back((slurm / "collect.sh").string());
    return sub;
}

}  // namespace

std::optional<SlurmJobs> submit_slurm(const CasePlan& plan, const fs::path& dir, const ResultStore& store,
                                      const SlurmRequest& request, std::ostream& out)
{
    const Submission sub = write_submission(plan, dir, store, request);
    if (!sub.sizing.empty()) {
        out << printable(sub.sizing) << " (--cases-per-task K sets it)\n";
    }
    if (request.dry_run) {
        out << fmt::format("dry run: {} cases in {} tasks of up to {}; scripts in {}/\n", sub.cases, sub.tasks,
                           sub.per_task, printable(slurm_dir(dir).string()));
        if (!sub.warning.empty()) {
            out << "warning: the cluster would refuse this array: " << sub.warning << "\n";
        }
        out << command_line(sub.array) << "\n" << command_line(sub.collect_after("ARRAY_JOB_ID")) << "\n";
        return std::nullopt;
    }
    const std::string array = job_id(run_and_capture(sub.array, CLIENT_TIMEOUT_S));
    std::string collect;
    try {
        collect = job_id(run_and_capture(sub.collect_after(array), CLIENT_TIMEOUT_S));
    } catch (const std::exception&) {
        (void)run_and_capture({"scancel", array}, CLIENT_TIMEOUT_S);  // no array without its collect job
        throw;
    }
    write_file(slurm_dir(dir) / "jobs.txt", array + "\n" + collect + "\n");
    out << fmt::format("submitted job array {} ({} cases in {} tasks of up to {}) and collect job {}; the results "
                       "appear in {}/ when {} has ended (squeue -j {},{})\n",
                       array, sub.cases, sub.tasks, sub.per_task, collect, printable(dir.string()), collect, array,
                       collect);
    return SlurmJobs{array, collect};
}

namespace {

// Of the cases given, those that an earlier run of the task (task_name: task-ARRAY_INDEX) has a
// result of, sorted: Slurm runs a task again when it requeues it (its node failed or lost
// touch with the controller), and that run skips what the earlier ones finished. Each run
// has a log of its own, task-ARRAY_INDEX-HOST-PID.log, so that a copy Slurm started while
// the first still runs on a node it lost touch with never writes into the first one's log
// (task-ARRAY_INDEX.log, the one log of every run in earlier versions, is read too). Only
// whole lines count.
std::vector<std::int64_t> cases_held_by_earlier_runs(const fs::path& dir, const std::string& task_name,
                                                     const std::vector<std::int64_t>& cases)
{
    std::vector<std::int64_t> mine = cases, held;
    std::sort(mine.begin(), mine.end());
    std::error_code ec;
    for (fs::directory_iterator it(ResultStore::state_dir(dir), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string file = it->path().filename().string();
        if (file != task_name + ".log" && !(file.starts_with(task_name + "-") && file.ends_with(".log"))) {
            continue;
        }
        std::ifstream in(it->path(), std::ios::binary);
        for (std::string line; std::getline(in, line) && !in.eof();) {  // a last line without its newline is cut short
            const auto r = parse_result_line(line);
            if (r && std::binary_search(mine.begin(), mine.end(), r->case_number)) {
                held.push_back(r->case_number);
            }
        }
    }
    std::sort(held.begin(), held.end());
    return held;
}

}  // namespace

int run_slurm_task(const CasePlan& plan, const fs::path& dir, const std::string& identity, const std::string& cases_per_task,
                   std::ostream& err)
{
    if (read_all(ResultStore::state_dir(dir) / "sweep.txt") != identity) {
        err << "simhost sweep: the sweep file or its scenario changed since the sweep was submitted; submit it again\n";
        return 2;
    }
    const char* index_text = std::getenv("SLURM_ARRAY_TASK_ID");
    const char* job_text = std::getenv("SLURM_ARRAY_JOB_ID");
    const std::int64_t k = std::atoll(cases_per_task.c_str());
    if (index_text == nullptr || job_text == nullptr || k < 1) {
        err << "simhost sweep: --slurm-task runs inside a task of the sweep's job array (SLURM_ARRAY_TASK_ID)\n";
        return 2;
    }
    const std::int64_t index = std::atoll(index_text);
    std::vector<std::int64_t> cases;
    std::ifstream manifest(slurm_dir(dir) / "manifest.txt");
    std::int64_t line = 0;
    for (std::int64_t c; line < (index + 1) * k && manifest >> c; ++line) {
        if (line >= index * k) {
            cases.push_back(c);
        }
    }
    if (const std::string changed = changed_input_file(*plan.space, ResultStore::state_dir(dir), cases); !changed.empty()) {
        err << "simhost sweep: " << printable(changed) << "; submit the sweep again\n";
        return 2;
    }
    const std::string host = host_name();
    const std::string name = fmt::format("{}_{}", job_text, index);
    const std::vector<std::int64_t> held = cases_held_by_earlier_runs(dir, "task-" + name, cases);
    std::erase_if(cases, [&](std::int64_t c) { return std::binary_search(held.begin(), held.end(), c); });
    TaskLog log(dir, fmt::format("task-{}-{}-{}", name, host, current_process_id()));
    const char* cpus = std::getenv("SLURM_CPUS_PER_TASK");
    const int jobs = cpus != nullptr ? std::max(1, std::atoi(cpus)) : 1;
    std::size_t next = 0;
    std::vector<InputFile> read = kept_input_files(ResultStore::state_dir(dir));  // as the submission kept them
    std::erase_if(read, [&](const InputFile& f) {
        return std::none_of(cases.begin(), cases.end(), [&](std::int64_t c) { return case_reads(*plan.space, f, c); });
    });
    InputWatch watch(std::move(read));
    CasePlan watched = plan;
    watched.inputs = &watch;
    const CasesEnd end = run_cases(
        watched, [&]() { return next < cases.size() ? std::optional<std::int64_t>(cases[next++]) : std::nullopt; }, jobs,
        [&](int slot) { return fmt::format("{}/{}/{}", host, name, slot); },
        [&](const CaseResult& r) { log.add(r); },
        [&](std::int64_t c, const std::string& why) {
            err << "simhost sweep: " << printable(fmt::format("case {} did not run: {}; it has no result", c, why)) << "\n";
        },
        nullptr);
    switch (end) {
    case CasesEnd::complete: return 0;
    case CasesEnd::interrupted: return 130;
    case CasesEnd::host_failed: return 1;
    case CasesEnd::input_changed:
        err << "simhost sweep: " << printable(watch.changed()) << "; submit the sweep again\n";
        return 2;
    }
    return 2;
}

// write_file renames the finished file into place, so a waiting process that finds it also finds
// the whole number. A folder that cannot be created shows up as write_file's exception.
void write_collect_status(const fs::path& dir, int status)
{
    std::error_code ec;
    fs::create_directories(slurm_dir(dir), ec);
    write_file(slurm_dir(dir) / "collect.status", std::to_string(status) + "\n");
}
