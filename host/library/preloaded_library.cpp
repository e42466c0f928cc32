#include "library/preloaded_library.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cfenv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

namespace {

// What a process's state was before or after the load, in the parts a load can change.
struct ProcessState {
    std::vector<struct sigaction> actions;  // by signal number, 0 unused
    sigset_t mask{};
    fenv_t fp{};
    std::set<int> fds;
    std::size_t threads = 0;
    std::set<long> children;  // processes this one started that are still there
    std::string cwd;
    std::vector<std::string> environment;
};

// The library as the template loaded it, and what its load did.
struct Preloaded {
    std::unique_ptr<SimuserLibrary> library;
    fs::path absolute;  // as loaded
    struct stat file{};
    std::vector<int> signals_changed;
    std::vector<struct sigaction> actions_after;  // by signal number
    sigset_t blocked_by_load{};
    sigset_t unblocked_by_load{};
    fenv_t fp_after{};
    std::string output;  // printed while loading
};

std::unique_ptr<Preloaded> g_preloaded;

std::set<int> open_descriptors()
{
    std::set<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return fds;
    }
    const int own = dirfd(dir);
    while (const dirent* e = readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(e->d_name, &end, 10);
        if (end != e->d_name && *end == '\0' && fd != own) {
            fds.insert(static_cast<int>(fd));
        }
    }
    closedir(dir);
    return fds;
}

std::size_t thread_count()
{
    std::error_code ec;
    std::size_t n = 0;
    for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
        ++n;
    }
    return n;
}

// The processes that the threads of this one started and that are still there (running, or
// ended and not yet waited for).
std::set<long> child_processes()
{
    std::set<long> pids;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
        std::ifstream in(it->path() / "children");
        for (long pid = 0; in >> pid;) {
            pids.insert(pid);
        }
    }
    return pids;
}

ProcessState state_now()
{
    ProcessState s;
    s.actions.resize(NSIG);
    for (int sig = 1; sig < NSIG; ++sig) {
        sigaction(sig, nullptr, &s.actions[static_cast<std::size_t>(sig)]);
    }
    sigprocmask(SIG_BLOCK, nullptr, &s.mask);
    fegetenv(&s.fp);
    s.fds = open_descriptors();
    s.threads = thread_count();
    s.children = child_processes();
    std::error_code ec;
    s.cwd = fs::current_path(ec).string();
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        s.environment.emplace_back(*e);
    }
    return s;
}

bool same_action(const struct sigaction& a, const struct sigaction& b)
{
    if (a.sa_handler != b.sa_handler || a.sa_flags != b.sa_flags) {
        return false;
    }
    // Signal by signal: the kernel keeps fewer bits than a sigset_t holds, and the rest of a
    // mask read back is not defined, so that comparing the bytes found changes where none was.
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sigismember(&a.sa_mask, sig) != sigismember(&b.sa_mask, sig)) {
            return false;
        }
    }
    return true;
}

std::string descriptor_target(int fd)
{
    std::error_code ec;
    const fs::path target = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
    return ec ? std::string("?") : target.string();
}

// Why a process that did this while loading cannot be forked as it would start fresh; empty
// when it can.
std::string why_not_forkable(const ProcessState& before, const ProcessState& after)
{
    if (after.threads > before.threads) {
        return "it started a thread while loading";
    }
    for (const long pid : after.children) {
        if (before.children.count(pid) == 0) {
            return fmt::format("it started a process while loading (pid {}), which would be no case's", pid);
        }
    }
    for (const int fd : after.fds) {
        if (before.fds.count(fd) == 0) {
            return fmt::format("it opened a file while loading and kept it open ({})", descriptor_target(fd));
        }
    }
    if (after.cwd != before.cwd) {
        return "it changed the working folder while loading";
    }
    if (after.environment != before.environment) {
        return "it changed the environment while loading";
    }
    return {};
}

// stdout and stderr into one memory file while the library loads, as the library side has
// both on its stderr; restored by end().
class CaughtOutput {
public:
    CaughtOutput()
    {
        std::fflush(nullptr);
        memory_ = memfd_create("simhost-load-output", MFD_CLOEXEC);
        saved_out_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        saved_err_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        if (memory_ >= 0 && saved_out_ >= 0 && saved_err_ >= 0) {
            dup2(memory_, STDOUT_FILENO);
            dup2(memory_, STDERR_FILENO);
        }
    }
    ~CaughtOutput() { end(); }
    CaughtOutput(const CaughtOutput&) = delete;
    CaughtOutput& operator=(const CaughtOutput&) = delete;

    // What was printed; stdout and stderr as they were.
    std::string end()
    {
        std::string text;
        if (memory_ < 0) {
            return text;
        }
        std::fflush(nullptr);
        if (saved_out_ >= 0 && saved_err_ >= 0) {
            dup2(saved_out_, STDOUT_FILENO);
            dup2(saved_err_, STDERR_FILENO);
        }
        char buffer[4096];
        for (off_t at = 0;;) {
            const ssize_t n = pread(memory_, buffer, sizeof buffer, at);
            if (n <= 0) {
                break;
            }
            text.append(buffer, static_cast<std::size_t>(n));
            at += n;
        }
        for (int* fd : {&memory_, &saved_out_, &saved_err_}) {
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
        }
        return text;
    }

private:
    int memory_ = -1;
    int saved_out_ = -1;
    int saved_err_ = -1;
};

}  // namespace

PreloadVerdict preload_library(const fs::path& file)
{
    auto kept = std::make_unique<Preloaded>();
    std::error_code ec;
    kept->absolute = fs::absolute(file, ec);
    if (stat(kept->absolute.c_str(), &kept->file) != 0) {
        throw LibraryError(std::string("cannot look at it: ") + std::strerror(errno));
    }
    CaughtOutput caught;  // its descriptors are open before the look at the descriptors
    const ProcessState before = state_now();
    kept->library = std::make_unique<SimuserLibrary>(file);
    const ProcessState after = state_now();
    kept->output = caught.end();
    // This process goes on as simhost: its own control, handlers and mask back.
    fesetenv(&before.fp);
    kept->fp_after = after.fp;
    kept->actions_after = after.actions;
    for (int sig = 1; sig < NSIG; ++sig) {
        const auto i = static_cast<std::size_t>(sig);
        if (!same_action(before.actions[i], after.actions[i])) {
            kept->signals_changed.push_back(sig);
            sigaction(sig, &before.actions[i], nullptr);
        }
    }
    sigemptyset(&kept->blocked_by_load);
    sigemptyset(&kept->unblocked_by_load);
    for (int sig = 1; sig < NSIG; ++sig) {
        const bool was = sigismember(&before.mask, sig) == 1, is = sigismember(&after.mask, sig) == 1;
        if (is && !was) {
            sigaddset(&kept->blocked_by_load, sig);
        } else if (was && !is) {
            sigaddset(&kept->unblocked_by_load, sig);
        }
    }
    sigprocmask(SIG_SETMASK, &before.mask, nullptr);
    PreloadVerdict verdict{why_not_forkable(before, after)};
    if (verdict.cannot_fork.empty()) {
        g_preloaded = std::move(kept);
    } else {
        (void)kept.release();  // left loaded as it is: unloading would run its code again
    }
    return verdict;
}

std::unique_ptr<SimuserLibrary> take_preloaded_library(const fs::path& file)
{
    if (!g_preloaded) {
        return nullptr;
    }
    std::error_code ec;
    struct stat now{};
    const Preloaded& p = *g_preloaded;
    if (fs::absolute(file, ec) != p.absolute || stat(p.absolute.c_str(), &now) != 0 || now.st_dev != p.file.st_dev ||
        now.st_ino != p.file.st_ino || now.st_size != p.file.st_size ||
        now.st_mtim.tv_sec != p.file.st_mtim.tv_sec || now.st_mtim.tv_nsec != p.file.st_mtim.tv_nsec) {
        return nullptr;
    }
    std::unique_ptr<Preloaded> taken = std::move(g_preloaded);
    if (!taken->output.empty()) {
        const char* at = taken->output.data();
        std::size_t left = taken->output.size();
        while (left > 0) {
            const ssize_t n = write(STDERR_FILENO, at, left);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            at += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    for (const int sig : taken->signals_changed) {
        sigaction(sig, &taken->actions_after[static_cast<std::size_t>(sig)], nullptr);
    }
    sigprocmask(SIG_BLOCK, &taken->blocked_by_load, nullptr);
    sigprocmask(SIG_UNBLOCK, &taken->unblocked_by_load, nullptr);
    fesetenv(&taken->fp_after);
    return std::move(taken->library);
}
