// The library side on POSIX systems: a child process forked for the run. See side_process.h.
#include "library/side_process.h"

#include "os/platform.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sched.h>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/wait.h>
#include <system_error>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace fs = std::filesystem;

namespace {

inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

ProcessEnd end_from_status(int status)
{
    if (WIFSIGNALED(status)) {
        return {ProcessEnd::signalled, WTERMSIG(status)};
    }
    return {ProcessEnd::exited, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace

void wait_a_little(unsigned round)
{
    if (round < 256) {
        cpu_relax();
    } else if (round < 320) {
        sched_yield();
    } else {
        const long micro = round < 2000 ? 20 : 500;
        timespec pause{0, micro * 1000};
        nanosleep(&pause, nullptr);
    }
}

SideProcess::SideProcess(std::size_t shared_bytes) : bytes_(shared_bytes)
{
    void* memory = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        throw std::runtime_error(std::string("cannot map memory for the library's process: ") + std::strerror(errno));
    }
    shared_ = memory;  // zero-filled by the kernel
}

SideProcess::~SideProcess()
{
    if (running_ && !ended_) {
        ProcessEnd ignored;
        kill_and_wait(ignored);
    }
    munmap(shared_, bytes_);
    if (!scratch_.empty()) {
        std::error_code ec;
        fs::remove_all(scratch_, ec);
    }
}

void SideProcess::start(int (*body)(void*), void* context)
{
    // The library's private copy goes into a folder the host removes afterwards, even when
    // the child dies before it could remove it itself.
    scratch_ = make_private_temp_dir("simhost-side").string();
    const pid_t parent = getpid();
    std::fflush(nullptr);  // nothing buffered for the child to write a second time
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error(std::string("cannot start the library's process: ") + std::strerror(errno));
    }
    if (pid == 0) {
#ifdef __linux__
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the host
#endif
        if (getppid() != parent) {
            _exit(127);
        }
        // The default action for the fatal signals (a sanitizer may have installed its own
        // handlers): the kernel ends the child and the host learns the signal.
        sigset_t fatal;
        sigemptyset(&fatal);
        for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS}) {
            std::signal(sig, SIG_DFL);
            sigaddset(&fatal, sig);
        }
        sigprocmask(SIG_UNBLOCK, &fatal, nullptr);
        setenv("TMPDIR", scratch_.c_str(), 1);
        const int status = body(context);
        std::fflush(nullptr);  // what the library printed
        _exit(status);
    }
    pid_ = pid;
    running_ = true;
}

bool SideProcess::poll(ProcessEnd& end)
{
    if (ended_) {
        end = ending_;
        return true;
    }
    if (!running_) {
        return false;
    }
    int status = 0;
    const pid_t r = waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
    if (r == 0 || (r < 0 && errno == EINTR)) {
        return false;
    }
    ending_ = r < 0 ? ProcessEnd{ProcessEnd::lost, errno} : end_from_status(status);
    ended_ = true;
    end = ending_;
    return true;
}

void SideProcess::kill_and_wait(ProcessEnd& end)
{
    if (!ended_ && running_) {
        ::kill(static_cast<pid_t>(pid_), SIGKILL);
        int status = 0;
        while (waitpid(static_cast<pid_t>(pid_), &status, 0) < 0 && errno == EINTR) {
        }
        ending_ = end_from_status(status);
        ended_ = true;
    }
    end = ending_;
}
