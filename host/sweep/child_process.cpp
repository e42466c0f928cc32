/*
 * Runs programs as child processes and collects their stdout and stderr through pipes. The
 * constructor forks and returns only once the exec is known to have worked, or throws. After that
 * poll_children() waits on the pipes of several children and has the ready ones read, and wait()
 * collects the exit status; run_and_capture() does all of this for one program. A destructor that
 * finds the child not yet reaped kills it and waits.
 */
#include "sweep/child_process.h"

#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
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

// In the child, between fork and exec: only calls that are safe there. On a failure the
// errno goes back through report, and the child ends.
[[noreturn]] void exec_child(char* const* args, bool search_path, bool own_group, pid_t parent, int out, int err,
                             int report)
{
    // errno is saved before write can change it. _exit skips the exit handlers and stdio buffers
    // copied from the parent, which must not run or flush twice.
    auto fail = [&] {
        const int e = errno;
        (void)!::write(report, &e, sizeof e);
        ::_exit(127);
    };
    // Linux sends this signal when the thread that forked ends, not just the whole process, so
    // children belong to a thread that outlives them.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        fail();
    }
    if (::getppid() != parent) {  // the parent ended before the line above: end as it would have made us
        ::_exit(127);
    }
    if (own_group && ::setpgid(0, 0) != 0) {
        fail();
    }
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // dup2 gives fd 0 without the flag
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
        fail();
    }
    if (search_path) {
        ::execvp(args[0], args);
    } else {
        ::execv(args[0], args);
    }
    fail();
    ::_exit(127);
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, bool own_group) : own_group_(own_group)
{
    auto cannot = [&](int e) { return std::runtime_error("cannot start " + argv.at(0) + ": " + std::strerror(e) + hint(e)); };
    int out[2], err[2], report[2];
    // Close-on-exec keeps these ends out of other programs started meanwhile; a write end held
    // there would delay end of file on this pipe.
    if (::pipe2(out, O_CLOEXEC) != 0) {
        throw cannot(errno);
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        const int e = errno;
        ::close(out[0]), ::close(out[1]);
        throw cannot(e);
    }
    if (::pipe2(report, O_CLOEXEC) != 0) {
        const int e = errno;
        ::close(out[0]), ::close(out[1]), ::close(err[0]), ::close(err[1]);
        throw cannot(e);
    }
    // Built before the fork, since allocating in the child is not safe when the parent has other
    // threads. The pointers reach into argv, and the list must end in null.
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        exec_child(args.data(), argv[0].find('/') == std::string::npos, own_group, parent, out[1], err[1], report[1]);
    }
    const int fork_error = errno;
    ::close(out[1]);
    ::close(err[1]);
    ::close(report[1]);
    int child_error = 0;
    if (pid_ > 0) {
        ssize_t n;
        // Blocks until the exec succeeds, which closes the last write end and gives 0 bytes, or an
        // errno arrives. It relies on the parent having closed its own report[1] above.
        while ((n = ::read(report[0], &child_error, sizeof child_error)) < 0 && errno == EINTR) {
        }
        if (n != static_cast<ssize_t>(sizeof child_error)) {
            child_error = 0;  // the exec went through: the pipe closed with it
        }
        if (own_group) {
            ::setpgid(pid_, pid_);  // as the child does, whichever of the two runs first
        }
    }
    ::close(report[0]);
    if (pid_ < 0 || child_error != 0) {
        ::close(out[0]), ::close(err[0]);
        const int error = pid_ < 0 ? fork_error : child_error;
        // The failed child is reaped here because the destructor does not run when a constructor
        // throws.
        if (pid_ > 0) {
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
        pid_ = -1;
        throw cannot(error);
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

// Call it once: a second call finds no child and reports an end by SIGKILL.
ChildEnd ChildProcess::wait()
{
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
