#include "sweep/child_process.h"

#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr std::size_t MAX_OUT = 64u << 20;  // a summary is a few kB
constexpr std::size_t MAX_ERR = 64u << 10;

// What to do about a limit the system gave as the reason.
std::string hint(int error)
{
    if (error == EMFILE || error == ENFILE) {
        rlimit limit{};
        const bool known = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
        return known ? " (the open-file limit, ulimit -n, is " + std::to_string(limit.rlim_cur) +
                           ": each case running takes two; fewer at once with -j, or a higher limit)"
                     : " (the open-file limit, ulimit -n: fewer cases at once with -j, or a higher limit)";
    }
    if (error == EAGAIN) {
        return " (the limit on processes, ulimit -u: fewer cases at once with -j)";
    }
    return {};
}

void close_fd(int& fd)
{
    // The -1 marks the stream as ended, and poll_children() then leaves it out.
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

}  // namespace

namespace {

// What the child needs between its start and exec. It shares the parent's memory until
// exec (the parent waits meanwhile), so error is where the child leaves the errno of a step
// that failed.
struct ChildStart {
    char* const* args = nullptr;
    bool search_path = false;
    bool own_group = false;
    pid_t parent = 0;
    int out = -1;
    int err = -1;
    int inherit = -1;  // becomes fd 3 when not -1
    const sigset_t* mask = nullptr;  // the parent's signal mask, restored before exec
    int error = 0;
};

// In the child, before exec: only calls that are safe there. Signal handlers are copies of
// the parent's and run on this borrowed stack, so every one goes back to its default first
// (exec would reset them anyway); signals stay blocked until then.
int exec_child(void* start_ptr)
{
    auto& start = *static_cast<ChildStart*>(start_ptr);
    auto fail = [&] {
        start.error = errno;
        ::_exit(127);
    };
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction action{};
        if (::sigaction(signal, nullptr, &action) == 0 && action.sa_handler != SIG_IGN &&
            action.sa_handler != SIG_DFL) {
            action.sa_handler = SIG_DFL;
            action.sa_flags = 0;
            ::sigaction(signal, &action, nullptr);
        }
    }
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        fail();
    }
    if (::getppid() != start.parent) {  // the parent ended before the line above: end as it would have made us
        ::_exit(127);
    }
    if (start.own_group && ::setpgid(0, 0) != 0) {
        fail();
    }
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // dup2 gives fd 0 without the flag
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(start.out, 1) < 0 || ::dup2(start.err, 2) < 0) {
        fail();
    }
    if (start.inherit >= 0 && (start.inherit == 3 ? ::fcntl(3, F_SETFD, 0) : ::dup2(start.inherit, 3)) < 0) {
        fail();
    }
    ::sigprocmask(SIG_SETMASK, start.mask, nullptr);
    if (start.search_path) {
        ::execvp(start.args[0], start.args);
    } else {
        ::execv(start.args[0], start.args);
    }
    fail();
    return 127;
}

// Starts the child without copying this process's page tables (which fork does, at a cost
// that grows with the sweep's memory): the child borrows this memory and a stack of its own
// until exec, while this thread waits. Returns the child's pid, or -1 with errno set (the
// child's own errno when a step before exec failed).
pid_t start_child(ChildStart& start)
{
    constexpr std::size_t STACK = 256u << 10;  // execvp builds each candidate path on it
    void* stack = ::mmap(nullptr, STACK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) {
        return -1;
    }
    sigset_t all, old;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    start.mask = &old;
    pid_t pid = ::clone(exec_child, static_cast<char*>(stack) + STACK, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
    const int clone_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::munmap(stack, STACK);
    if (pid < 0) {
        errno = clone_error;
        return -1;
    }
    if (start.error != 0) {  // the child ended before exec: reap it, give its reason
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        errno = start.error;
        return -1;
    }
    return pid;
}

}  // namespace

ChildProcess::ChildProcess(pid_t pid, int out_fd, int err_fd, bool own_group, std::function<ChildEnd()> reap)
    : pid_(pid), out_fd_(out_fd), err_fd_(err_fd), own_group_(own_group), reap_(std::move(reap))
{
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, bool own_group, int inherit_fd) : own_group_(own_group)
{
    auto cannot = [&](int e) { return std::runtime_error("cannot start " + argv.at(0) + ": " + std::strerror(e) + hint(e)); };
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        throw cannot(errno);
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        const int e = errno;
        ::close(out[0]), ::close(out[1]);
        throw cannot(e);
    }
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    ChildStart start;
    start.args = args.data();
    start.search_path = argv[0].find('/') == std::string::npos;
    start.own_group = own_group;
    start.parent = ::getpid();
    start.out = out[1];
    start.err = err[1];
    start.inherit = inherit_fd;
    pid_ = start_child(start);
    const int start_error = errno;
    ::close(out[1]);
    ::close(err[1]);
    if (pid_ < 0) {
        ::close(out[0]), ::close(err[0]);
        throw cannot(start_error);
    }
    out_fd_ = out[0];
    err_fd_ = err[0];
}

ChildProcess::~ChildProcess()
{
    close_fd(out_fd_);
    close_fd(err_fd_);
    if (pid_ > 0 && !reaped_) {
        kill(SIGKILL);
        if (reap_) {
            (void)reap_();
            return;
        }
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

void ChildProcess::read_from(int fd)
{
    char buffer[65536];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        return;
    }
    if (n <= 0) {
        close_fd(fd == out_fd_ ? out_fd_ : err_fd_);
        return;
    }
    std::string& to = fd == out_fd_ ? out_ : err_;
    const std::size_t limit = fd == out_fd_ ? MAX_OUT : MAX_ERR;
    to.append(buffer, static_cast<std::size_t>(n));
    // Drops the oldest bytes and keeps the tail, where the last message stands: with err_ full at
    // 65536 bytes, 100 more push out the first 100.
    if (to.size() > limit) {
        to.erase(0, to.size() - limit);
    }
}

void ChildProcess::stop_reading()
{
    close_fd(out_fd_);
    close_fd(err_fd_);
}

void ChildProcess::kill(int signal)
{
    // Once reaped, the pid may belong to another process, so nothing is sent. A negative pid
    // addresses the group; if that fails, the child alone gets the signal.
    if (pid_ > 0 && !reaped_) {
        if (!own_group_ || ::kill(-pid_, signal) != 0) {
            ::kill(pid_, signal);
        }
    }
}

ChildEnd ChildProcess::wait()
{
    if (reap_) {
        reaped_ = true;
        return reap_();
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) {
            return {true, SIGKILL};
        }
    }
    reaped_ = true;
    if (WIFSIGNALED(status)) {
        return {true, WTERMSIG(status)};
    }
    return {false, WEXITSTATUS(status)};
}

bool ChildProcess::ended_within(double seconds) const
{
    if (pid_ <= 0 || reaped_ || reap_) {
        return false;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (true) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
            return true;
        }
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        ::usleep(200);
    }
}

void poll_children(const std::vector<ChildProcess*>& children, int timeout_ms)
{
    std::vector<pollfd> fds;
    std::vector<ChildProcess*> owners;
    for (ChildProcess* c : children) {
        for (int fd : {c->out_fd(), c->err_fd()}) {
            if (fd >= 0) {
                fds.push_back({fd, POLLIN, 0});
                owners.push_back(c);
            }
        }
    }
    if (fds.empty()) {
        return;
    }
    if (::poll(fds.data(), fds.size(), timeout_ms) <= 0) {
        return;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
        // Any event counts, since a closed pipe may show up as POLLHUP without POLLIN and must
        // still be read to see its end.
        if (fds[i].revents != 0) {
            owners[i]->read_from(fds[i].fd);
        }
    }
}

ProgramResult run_and_capture(const std::vector<std::string>& argv, double timeout)
{
    ProgramResult result;
    ChildProcess child(argv);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    while (child.reading()) {
        if (std::chrono::steady_clock::now() > deadline) {
            child.kill(SIGKILL);
            result.timed_out = true;
            break;
        }
        // Returns after at most about 100 ms, so that a silent child is still held to the
        // deadline.
        poll_children({&child}, 100);
    }
    result.end = child.wait();
    result.out = child.out();
    result.err = child.err();
    return result;
}
