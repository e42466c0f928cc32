// The library side on POSIX systems: a child process forked for the run, in a process group
// of its own, with simhost as the subreaper of everything it starts. See side_process.h.
#include "side/side_process.h"

#include "side/side_channel.h"

#include "os/interrupt.h"
#include "os/platform.h"
#include "os/stale_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/pidfd.h>
#include <sys/wait.h>
#include <system_error>
#include <time.h>
#include <unistd.h>
#include <vector>
#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace fs = std::filesystem;

namespace {

#ifdef __linux__
// The query of /proc/PID/maps for the mapping at one address (Linux 6.11 and later), as the
// kernel lays it out; older kernels refuse it, and the file is read instead.
struct MappingQuery {
    std::uint64_t size = sizeof(MappingQuery);
    std::uint64_t query_flags = 0;  // the mapping that holds query_addr, none else
    std::uint64_t query_addr = 0;
    std::uint64_t vma_start = 0;
    std::uint64_t vma_end = 0;
    std::uint64_t vma_flags = 0;
    std::uint64_t vma_page_size = 0;
    std::uint64_t vma_offset = 0;
    std::uint64_t inode = 0;
    std::uint32_t dev_major = 0;
    std::uint32_t dev_minor = 0;
    std::uint32_t vma_name_size = 0;  // no name asked for
    std::uint32_t build_id_size = 0;
    std::uint64_t vma_name_addr = 0;
    std::uint64_t build_id_addr = 0;
};
constexpr unsigned long QUERY_MAPPING = _IOWR('f', 17, MappingQuery);
constexpr std::uint64_t MAPPING_READ = 0x1, MAPPING_WRITE = 0x2, MAPPING_SHARED = 0x8;

// block_shared by asking for the mappings over the block one by one: no text of every
// mapping of the process to make and read. Empty when the kernel cannot be asked.
std::optional<bool> block_shared_by_query(int maps, const void* block, std::size_t bytes)
{
    const auto start = reinterpret_cast<std::uintptr_t>(block);
    for (std::uintptr_t at = start; at < start + bytes;) {
        MappingQuery q;
        q.query_addr = at;
        if (ioctl(maps, QUERY_MAPPING, &q) != 0) {
            if (errno == ENOENT) {
                return false;  // a hole in the block
            }
            return std::nullopt;
        }
        const std::uint64_t needed = MAPPING_READ | MAPPING_WRITE | MAPPING_SHARED;
        if ((q.vma_flags & needed) != needed || q.vma_end <= at) {
            return false;
        }
        at = static_cast<std::uintptr_t>(q.vma_end);
    }
    return true;
}
#endif

// Is every byte of [block, block + bytes) mapped shared in process pid's memory, as the
// block both sides share is? Read from /proc/PID/maps; true when it cannot be read.
bool block_shared(pid_t pid, const void* block, std::size_t bytes)
{
    const std::string maps_file = "/proc/" + std::to_string(pid) + "/maps";
#ifdef __linux__
    const int maps_fd = open(maps_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (maps_fd < 0) {
        return true;
    }
    const std::optional<bool> asked = block_shared_by_query(maps_fd, block, bytes);
    close(maps_fd);
    if (asked) {
        return *asked;
    }
#endif
    std::ifstream maps(maps_file);
    if (!maps) {
        return true;
    }
    const auto start = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t end = start + bytes;
    std::uintptr_t covered = 0;
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long from = 0;
        unsigned long to = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) != 3 || to <= start || from >= end) {
            continue;
        }
        if (perms[3] != 's' || perms[0] != 'r' || perms[1] != 'w') {
            return false;
        }
        covered += std::min<std::uintptr_t>(to, end) - std::max<std::uintptr_t>(from, start);
    }
    return covered == bytes;
}


inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// The folder lend_folder_to_next_side gave for the next start, if any.
std::string g_lent_folder;

// The library side's shared block, for the fork handler below.
void* g_shared = nullptr;
std::size_t g_shared_bytes = 0;

ProcessEnd end_from_status(int status)
{
    if (WIFSIGNALED(status)) {
        return {ProcessEnd::signalled, WTERMSIG(status)};
    }
    return {ProcessEnd::exited, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// In a process that the library forks on the library side: the shared block is replaced by
// private memory at the same address, so that the copy, which goes on running simhost's
// loop, never writes into the ring that the host side reads.
extern "C" void unshare_ring_in_forked_child()
{
    if (g_shared != nullptr) {
        mmap(g_shared, g_shared_bytes, PROT_READ | PROT_WRITE, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    }
}

// The processes whose parent is this one (/proc/PID/stat: "PID (name) STATE PPID ...").
std::vector<pid_t> children_of_this_process()
{
    std::vector<pid_t> children;
    const pid_t self = getpid();
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return children;
    }
    while (const dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') {
            continue;
        }
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos || close + 4 > line.size()) {
            continue;
        }
        if (std::strtol(line.c_str() + close + 4, nullptr, 10) == self) {
            children.push_back(static_cast<pid_t>(pid));
        }
    }
    closedir(proc);
    return children;
}

// Ends every process the library side started: its process group, and whatever left the
// group (setsid) but, orphaned, came back to simhost as the subreaper; again until nothing
// is left (a process killed in one round may leave orphans for the next).
// Has this process a child, alive or not yet waited for? (Without reaping any.)
bool has_children()
{
    siginfo_t info{};
    return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

void end_the_tree(pid_t group)
{
    for (int round = 0; round < 1000; ++round) {
        const bool group_left = ::kill(-group, SIGKILL) == 0;
        if (!group_left && !has_children()) {
            return;
        }
        const std::vector<pid_t> children = children_of_this_process();
        if (!group_left && children.empty()) {
            return;
        }
        for (const pid_t child : children) {
            ::kill(child, SIGKILL);
        }
        for (const pid_t child : children) {
            while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        if (children.empty()) {
            sched_yield();  // members of the group not yet gone
        }
    }
}

// In the library side: what the library (or anything it starts) prints on stdout goes to
// stderr, so that simhost's stdout carries simhost's output alone (summary.json with -o -).
// Line by line, as on a terminal: what it printed before a crash is not lost in a buffer.
// Its standard input is /dev/null, as a sweep's cases have it: a library that reads it gets
// its end at once, never simhost's input nor a wait at a terminal.
void print_to_stderr()
{
    dup2(STDERR_FILENO, STDOUT_FILENO);
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    const int none = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (none >= 0) {
        dup2(none, STDIN_FILENO);  // dup2's copy is without O_CLOEXEC
        close(none);
    }
}

}  // namespace

void lend_folder_to_next_side(const std::string& folder)
{
    g_lent_folder = folder;
}

void remove_stale_side_folders()
{
    // The folders of library copies (made by simhost before it loaded libraries where they
    // are) and of library sides that a killed simhost left.
    for (const char* prefix : {"simhost-lib", "simhost-side"}) {
        remove_stale_private_dirs_once(fs::temp_directory_path(), prefix);
    }
}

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
    if (pidfd_ >= 0) {
        close(pidfd_);
    }
    munmap(shared_, bytes_);
    if (!scratch_.empty() && !scratch_lent_) {
        std::error_code ec;
        fs::remove_all(scratch_, ec);
    }
}

void SideProcess::start(int (*body)(void*), void* context)
{
    // The library's temporary folder (its TMPDIR), which the host removes afterwards, even
    // when the child dies before it could remove it itself.
    if (!g_lent_folder.empty()) {
        scratch_ = std::move(g_lent_folder);
        g_lent_folder.clear();
        scratch_lent_ = true;
    } else {
        remove_stale_side_folders();
        scratch_ = make_private_temp_dir("simhost-side").string();
    }
#ifdef __linux__
    // Whatever the library starts and then abandons becomes simhost's child, to be ended
    // with the run.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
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
        // A group of its own: the run ends the whole group, and a Ctrl-C at the terminal
        // reaches simhost alone, which decides how the library side stops.
        setpgid(0, 0);
        library_side_takes_interrupts_as_default();
        g_shared = shared_;
        g_shared_bytes = bytes_;
        pthread_atfork(nullptr, nullptr, unshare_ring_in_forked_child);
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
        print_to_stderr();
        int status = body(context);
        std::fflush(nullptr);  // what the library printed
        if (!block_shared(getpid(), shared_, bytes_)) {
            status = SIDE_RING_LOST;  // what it reported, the host side never saw
        }
        _exit(status);
    }
    setpgid(pid, pid);  // as the child does, whichever of the two runs first
    pid_ = pid;
    pidfd_ = pidfd_open(pid, 0);  // close-on-exec
    running_ = true;
}

void SideProcess::wait_for_end(double seconds) const
{
    if (pidfd_ < 0 || ended_) {
        wait_a_little(2000);  // a sleep, as long as a look at a side that runs is worth
        return;
    }
    pollfd end{pidfd_, POLLIN, 0};
    ::poll(&end, 1, std::max(1, static_cast<int>(seconds * 1e3)));
}

bool SideProcess::still_shares() const
{
    return !running_ || ended_ || block_shared(static_cast<pid_t>(pid_), shared_, bytes_);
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
    end_the_tree(static_cast<pid_t>(pid_));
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
        end_the_tree(static_cast<pid_t>(pid_));
    }
    end = ending_;
}
