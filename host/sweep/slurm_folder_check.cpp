/*
 * Finds out, before a sweep is submitted, whether a cluster node can use the sweep's folder, by
 * running one tiny job there. check_nodes_see_folder writes a token and a shell script into
 * DIR/slurm, submits the script and polls for the answer file that the job makes by copying the
 * token. If the job leaves the queue first, its exit status, read back through scontrol, tells
 * judge_folder_check which path the node lacked. A lacking path is thrown as SlurmFolderUnseen,
 * while a check without a clear result comes back as an unknown verdict. The files must be written
 * before sbatch is called, since the job may start at once.
 */
#include "sweep/slurm_folder_check.h"

#include "os/interrupt.h"
#include "sweep/child_process.h"
#include "sweep/sweep_file.h"

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace {

constexpr double CLIENT_TIMEOUT_S = 60.0;  // each sbatch, squeue, scontrol, scancel call
constexpr auto ANSWER_POLL = std::chrono::milliseconds(250);
constexpr int QUEUE_POLL_ROUNDS = 4;  // squeue every fourth look for the answer: once a second

// The script's exit statuses for what the node lacks (0: it saw everything and answered).
constexpr int NO_TOKEN = 3;
// The script and judge_folder_check share these numbers, so both sides change together. A status
// outside them, such as the shell's 127 for a command not found, is judged unknown.
constexpr int NO_SIMHOST = 4;
constexpr int NO_SWEEP_FILE = 5;
constexpr int NO_WRITE = 6;

// The files of one check, in DIR/slurm/: the token, the job's answer and its script,
// removed however the check ends.
struct CheckFiles {
    fs::path token, answer, script;

    // Only makes the folder and picks the names; the files themselves come from write() and from
    // the job.
    explicit CheckFiles(const fs::path& dir)
    {
        std::random_device entropy;
        // Four random words give 32 hex digits, so two checks running at once in one folder do not
        // touch each other's files.
        const std::string name = fmt::format("folder-check-{:08x}{:08x}{:08x}{:08x}", entropy(), entropy(), entropy(), entropy());
        const fs::path slurm = dir / "slurm";
        std::error_code ec;
        fs::create_directories(slurm, ec);
        if (ec) {
            throw std::runtime_error(slurm.string() + ": cannot create the folder: " + ec.message());
        }
        token = slurm / name;
        answer = slurm / (name + ".answer");
        script = slurm / (name + ".sh");
    }
    // A copy's destructor would remove the files while the job still needs them.
    CheckFiles(const CheckFiles&) = delete;
    CheckFiles& operator=(const CheckFiles&) = delete;
    ~CheckFiles()
    {
        // The error_code form does not throw from the destructor, and a file that was never made,
        // such as the answer of a job that did not run, is no error.
        std::error_code ec;
        for (const fs::path* p : {&token, &answer, &script}) {
            fs::remove(*p, ec);
        }
    }

    void write(const fs::path& path, const std::string& text) const
    {
        std::ofstream out(path, std::ios::binary);
        out << text;
        // A failed open also ends up here, because the stream stays failed; flushing brings out
        // write errors that buffering would hide until the close.
        if (!out.flush()) {
            throw std::runtime_error(path.string() + ": cannot write");
        }
    }
};

// The order of the tests carries meaning: the first failure sets the status, so NO_SIMHOST also
// says that the token was found, and the messages in judge_folder_check rely on that. Paths go
// through shell_word, so a folder named a'b reaches the shell as one word.
std::string check_script(const CheckFiles& files, const FolderCheckRequest& request)
{
    return fmt::format("#!/bin/sh\n"
                       "# simhost sweep: does this node see the sweep's folder, simhost and the sweep file?\n"
                       "# Written by simhost sweep --engine slurm before it submits the sweep.\n"
                       "test -r {} || exit {}\n"
                       "test -x {} || exit {}\n"
                       "test -r {} || exit {}\n"
                       "cat {} >{} || exit {}\n",
                       shell_word(files.token.string()), NO_TOKEN, shell_word(request.simhost.string()), NO_SIMHOST,
                       shell_word(request.sweep_file.string()), NO_SWEEP_FILE, shell_word(files.token.string()),
                       shell_word(files.answer.string()), NO_WRITE);
}

// Returns the job's numeric id. The script holds the paths as they were given, and --chdir makes a
// relative one resolve on the node from the same folder as here.
std::string submit(const CheckFiles& files, const FolderCheckRequest& request)
{
    std::vector<std::string> argv = {"sbatch", "--parsable", "--job-name=simhost-sweep-folder-check"};
    argv.insert(argv.end(), request.sbatch_args.begin(), request.sbatch_args.end());
    // After the sweep's own words, so that these win: no log (it could not be opened where
    // the folder is not seen), and a minute of time, which a busy queue starts soonest.
    argv.insert(argv.end(), {"--output=/dev/null", "--error=/dev/null", "--time=1", "--chdir=" + fs::current_path().string(),
                             files.script.string()});
    const ProgramResult r = run_and_capture(argv, CLIENT_TIMEOUT_S);
    // With --parsable sbatch prints the id, followed by a semicolon and the cluster's name where
    // there is one: "812;east" gives "812".
    const std::string id = r.out.substr(0, r.out.find_first_of(";\r\n"));
    // The id is later handed to squeue, scontrol and scancel, so anything but plain digits counts
    // as a failed submission.
    if (r.timed_out || r.end.signaled || r.end.code != 0 || id.empty() || id.find_first_not_of("0123456789") != std::string::npos) {
        const std::string said = r.err.empty() ? r.out : r.err.substr(0, r.err.find_last_not_of("\r\n") + 1);
        throw std::runtime_error(fmt::format("sbatch failed{} for the job that checks that the nodes see {}: {}",
                                             r.timed_out ? " (no answer in time)" : "", request.dir.string(), said));
    }
    return id;
}

// Is the job still in the queue (pending, running, completing)? Unknown counts as yes: the
// timeout ends the wait.
bool still_queued(const std::string& job)
{
    ProgramResult r;
    try {
        r = run_and_capture({"squeue", "-h", "-o", "%T", "-j", job}, CLIENT_TIMEOUT_S);
    } catch (const std::exception&) {
        return true;
    }
    if (r.timed_out || r.end.signaled) {
        return true;
    }
    std::istringstream words(r.out);
    std::string state;
    // Exit status 0 with no output also means that the job is gone.
    if (r.end.code != 0 || !(words >> state)) {
        return false;  // "Invalid job id": it has left the queue
    }
    // squeue can still list a job that has just ended. COMPLETING is not among these states, so
    // such a job is waited for.
    for (const char* ended : {"COMPLETED", "FAILED", "CANCELLED", "TIMEOUT", "NODE_FAIL", "PREEMPTED", "BOOT_FAIL",
                              "DEADLINE", "OUT_OF_MEMORY"}) {
        if (state == ended) {
            return false;
        }
    }
    return true;
}

// What Slurm still says of the job (scontrol keeps it for MinJobAge after its end).
FolderCheckJobEnd job_end(const std::string& job)
{
    // Returned as it is when scontrol gives no usable answer; judge_folder_check then finds an
    // empty state and no exit code.
    FolderCheckJobEnd end;
    ProgramResult r;
    try {
        r = run_and_capture({"scontrol", "show", "job", "-o", job}, CLIENT_TIMEOUT_S);
    } catch (const std::exception&) {
        return end;
    }
    if (r.timed_out || r.end.signaled || r.end.code != 0) {
        return end;
    }
    std::istringstream words(r.out);
    for (std::string word; words >> word;) {
        // Each of the three prefixes is nine characters long, hence the 9 in every branch.
        // Matching from the start of the word keeps ReqNodeList= and ExcNodeList= from being taken
        // for NodeList=.
        if (word.starts_with("JobState=")) {
            end.state = word.substr(9);
        } else if (word.starts_with("ExitCode=")) {
            end.exit_code = std::atoi(word.c_str() + 9);  // "3:0": the status, then the signal
        } else if (word.starts_with("NodeList=") && word != "NodeList=(null)") {
            end.nodes = word.substr(9);
        }
    }
    return end;
}

// The outcome is ignored, as both callers give up on the job either way.
void cancel(const std::string& job)
{
    try {
        (void)run_and_capture({"scancel", job}, CLIENT_TIMEOUT_S);
    } catch (const std::exception&) {
        // no scancel here: the job, a minute at most, ends by itself
    }
}

}  // namespace

// Runs no command and reads no file: the verdict follows from the arguments alone.
FolderCheckVerdict judge_folder_check(const FolderCheckRequest& request, const std::string& job, bool answered,
                                      const FolderCheckJobEnd& end)
{
    // A job that completed with status 0 counts as seen even without a visible answer, since a
    // shared file system can show a new file here with a delay.
    if (answered || (end.state == "COMPLETED" && end.exit_code == 0)) {
        return {FolderCheckVerdict::seen, ""};
    }
    const std::string ran = fmt::format("job {}{}", job, end.nodes.empty() ? "" : " on " + end.nodes);
    const std::string refused = "; nothing was submitted (--no-folder-check submits without this check)";
    const std::string shared = "on a file system the nodes share (not this machine's own disk or /tmp)";
    // -1 stands for no known exit code and matches no case. A job killed by a signal, with "0:15",
    // gives 0 and a state other than COMPLETED, so it also ends up as unknown.
    switch (end.exit_code.value_or(-1)) {
    case NO_TOKEN:
        return {FolderCheckVerdict::unseen,
                fmt::format("the nodes cannot see the output folder {}: a job on the cluster ({}) did not find the file "
                            "simhost had just written into {}. The output folder must be {}, as must simhost, the sweep "
                            "file and its inputs{}",
                            request.dir.string(), ran, (request.dir / "slurm").string(), shared, refused)};
    case NO_SIMHOST:
        return {FolderCheckVerdict::unseen,
                fmt::format("the nodes see the output folder {} but not simhost: a job on the cluster ({}) found no "
                            "program to run at {}. simhost must be {}{}",
                            request.dir.string(), ran, request.simhost.string(), shared, refused)};
    case NO_SWEEP_FILE:
        return {FolderCheckVerdict::unseen,
                fmt::format("the nodes see the output folder {} but not the sweep file: a job on the cluster ({}) could "
                            "not read {}. The sweep file and its inputs must be {}{}",
                            request.dir.string(), ran, request.sweep_file.string(), shared, refused)};
    case NO_WRITE:
        return {FolderCheckVerdict::unseen,
                fmt::format("the nodes see the output folder {} but cannot write in it: a job on the cluster ({}) could "
                            "not write into {}{}",
                            request.dir.string(), ran, (request.dir / "slurm").string(), refused)};
    default: break;
    }
    const std::string how = end.state.empty() ? "Slurm no longer says how it ended"
                                              : fmt::format("Slurm: JobState={}{}", end.state,
                                                            end.exit_code ? fmt::format(" ExitCode={}", *end.exit_code) : "");
    return {FolderCheckVerdict::unknown,
            fmt::format("could not check that the nodes see {}: the job that checks it ({}) ended without an answer ({})",
                        request.dir.string(), ran, how)};
}

FolderCheckVerdict check_nodes_see_folder(const FolderCheckRequest& request)
{
    // Declared first, so the files are removed on every way out, exceptions included, and not
    // before the job has been cancelled or judged.
    const CheckFiles files(request.dir);
    files.write(files.token, "simhost sweep: a node that sees this file sees the sweep's folder\n");
    files.write(files.script, check_script(files, request));
    const std::string job = submit(files, request);
    // The time counts from the submission, so waiting in the queue uses it up too. It is compared
    // only between polls, so a slow squeue call can carry the wait past it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(request.timeout_s);
    std::error_code ec;
    for (int round = 1;; ++round) {
        // Looked at before the interrupt and the deadline, so an answer that is already there wins
        // over both. Its existence is enough; the content is not read.
        if (fs::exists(files.answer, ec)) {
            return {FolderCheckVerdict::seen, ""};  // the job ends by itself right after its answer
        }
        if (interrupt_requested()) {
            cancel(job);
            throw SweepInterrupted();
        }
        // The first squeue call comes in round 4, after three sleeps or about 0.75 s, so a quick
        // answer costs no call at all.
        if (round % QUEUE_POLL_ROUNDS == 0 && !still_queued(job)) {
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            cancel(job);
            return {FolderCheckVerdict::unknown,
                    fmt::format("could not check that the nodes see {}: the job that checks it ({}) had not ended {} s "
                                "after its submission and was cancelled (--folder-check-timeout gives it longer)",
                                request.dir.string(), job, request.timeout_s)};
        }
        std::this_thread::sleep_for(ANSWER_POLL);
    }
    // Looked for once more, because the job may have written its answer and left the queue after
    // this round's first look.
    const bool answered = fs::exists(files.answer, ec);
    const FolderCheckVerdict verdict = judge_folder_check(request, job, answered, job_end(job));
    // Only unseen is thrown; the caller gets seen or unknown back and has to deal with unknown
    // itself.
    if (verdict.outcome == FolderCheckVerdict::unseen) {
        throw SlurmFolderUnseen(verdict.why);
    }
    return verdict;
}
