// A child program started without a shell, its stdout and stderr read through pipes: each
// case of a sweep, and sbatch and squeue for the Slurm engine. A child never outlives this
// process: the kernel kills it when this process ends, however it ends (kill -9 included).
// A sweep's case runs in a process group of its own, which kill() signals whole. Linux only.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

struct ChildEnd {
    bool signaled = false;  // killed by a signal (code is the signal), else exited with code
    int code = 0;
    bool lost = false;      // its end cannot be known: the template it was forked from ended first
};

class ChildProcess {
public:
    // Starts argv[0] (a path, or a name looked up on PATH) with stdin from /dev/null, in a
    // process group of its own when own_group. Throws std::runtime_error when it cannot be
    // started (what the system said).
    // inherit_fd: a descriptor the child gets as its fd 3 (none when -1).
    explicit ChildProcess(const std::vector<std::string>& argv, bool own_group = false, int inherit_fd = -1);
    // A child started elsewhere (forked by a case template, sweep/case_template.h) whose
    // stdout and stderr come through out_fd and err_fd, and whose end reap() waits for and
    // tells.
    ChildProcess(pid_t pid, int out_fd, int err_fd, bool own_group, std::function<ChildEnd()> reap);
    ~ChildProcess();  // kills and reaps a child still running
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    int out_fd() const { return out_fd_; }
    int err_fd() const { return err_fd_; }
    bool reading() const { return out_fd_ >= 0 || err_fd_ >= 0; }

    // Reads what fd has now into out or err; closes it at its end. Keeps at most
    // max_err bytes of stderr (the end of it) and max_out of stdout.
    void read_from(int fd);
    // Closes both pipes without reading further: what is kept of the output stays.
    void stop_reading();
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

    // Signals the child, and with its own group everything in that group.
    void kill(int signal);
    // Waits for the child's end (after its pipes closed).
    ChildEnd wait();
    // Waits at most seconds for the child to end by itself, without reaping it; true when it
    // has (a child started elsewhere: false at once).
    bool ended_within(double seconds) const;

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
    bool reaped_ = false;
    bool own_group_ = false;
    std::function<ChildEnd()> reap_;  // a child started elsewhere: how its end is known
};

// Runs argv to its end, giving up after timeout seconds (killed; the end then says
// SIGKILL). For short client calls such as sbatch and squeue.
struct ProgramResult {
    ChildEnd end;
    std::string out;
    std::string err;
    bool timed_out = false;
};
ProgramResult run_and_capture(const std::vector<std::string>& argv, double timeout);

// Waits up to timeout_ms for output from any of children; reads what came.
void poll_children(const std::vector<ChildProcess*>& children, int timeout_ms);
