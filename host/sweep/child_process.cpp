#include "sweep/child_process.h"

#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr std::size_t MAX_OUT = 64u << 20;  // a summary is a few kB
constexpr std::size_t MAX_ERR = 64u << 10;

void close_fd(int& fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv)
{
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("cannot start ") + argv.at(0) + ": " + std::strerror(errno));
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        const int e = errno;
        ::close(out[0]), ::close(out[1]);
        throw std::runtime_error(std::string("cannot start ") + argv.at(0) + ": " + std::strerror(e));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    const int status = argv[0].find('/') == std::string::npos
                           ? ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ)
                           : ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (status != 0) {
        ::close(out[0]), ::close(err[0]);
        pid_ = -1;
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(status));
    }
    out_fd_ = out[0];
    err_fd_ = err[0];
}

ChildProcess::~ChildProcess()
{
    close_fd(out_fd_);
    close_fd(err_fd_);
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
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
    if (to.size() > limit) {
        to.erase(0, to.size() - limit);
    }
}

void ChildProcess::kill(int signal)
{
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, signal);
    }
}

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
        poll_children({&child}, 100);
    }
    result.end = child.wait();
    result.out = child.out();
    result.err = child.err();
    return result;
}
