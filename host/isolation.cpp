// The library side of a run: a forked child (POSIX) or a thread with a vectored exception
// handler (Windows), the memory it shares with the host side, and how it is watched and
// ended. See isolation.h.
#include "isolation.h"

#include "platform.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <dirent.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#endif

namespace fs = std::filesystem;

// The starting point of the clock is unspecified, so a value only means something against another
// from this function, as when a deadline is compared with the time now. Setting the system time
// does not move it.
double steady_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

namespace {

// Off x86 this is empty, and the spinning rounds of wait_a_little become bare returns to the
// caller's loop.
inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// A message for the side's report, cut to the header's buffer.
void store_message(ChannelHeader& header, const char* text)
{
    // One byte is kept for the terminator: with the 1024-byte buffer at most 1023 bytes are
    // copied, and longer text is cut at that byte.
    const std::size_t n = std::strlen(text) < sizeof header.message - 1 ? std::strlen(text) : sizeof header.message - 1;
    std::memcpy(header.message, text, n);
    header.message[n] = '\0';
}

}  // namespace

std::string describe_signal(int signal)
{
    switch (signal) {
    case SIGSEGV: return "SIGSEGV (segmentation fault)";
    case SIGABRT: return "SIGABRT (abort)";
    case SIGFPE: return "SIGFPE (floating-point or arithmetic trap)";
    case SIGILL: return "SIGILL (illegal instruction)";
#ifndef _WIN32
    // These signals are not defined by the Windows C runtime, so there they can only be described
    // by number.
    case SIGBUS: return "SIGBUS (bus error)";
    case SIGTRAP: return "SIGTRAP (trap)";
    case SIGKILL: return "SIGKILL (killed)";
    case SIGTERM: return "SIGTERM (terminated)";
    case SIGSYS: return "SIGSYS (bad system call)";
    case SIGXCPU: return "SIGXCPU (CPU time limit)";
    default: {
        // A null name is allowed for: the text is then the number alone, without the parentheses.
        const char* name = strsignal(signal);
        return "signal " + std::to_string(signal) + (name != nullptr ? std::string(" (") + name + ")" : std::string());
    }
#else
    default: return "signal " + std::to_string(signal);
#endif
    }
}

#ifndef _WIN32

// ---------------------------------------------------------------- POSIX: a child process

void wait_a_little(unsigned round)
{
    // Rounds 0 to 255 stay in user space, so a record that arrives at once costs no system call.
    if (round < 256) {
        cpu_relax();
    } else if (round < 320) {
        // The next 64 rounds offer the processor to the other side, which matters when both share
        // one core.
        sched_yield();
    } else {
        // Rounds 320 to 1999 sleep 20 microseconds each and later ones 500. A caller that expects
        // a long wait can start at round 2000, as IsolatedSteps::run does in history_only mode,
        // and skip the spinning.
        const long micro = round < 2000 ? 20 : 500;
        timespec pause{0, micro * 1000};
        // A signal may cut the sleep short. The remainder is not slept, because callers check
        // their condition again after each round anyway.
        nanosleep(&pause, nullptr);
    }
}

LibrarySide::LibrarySide(std::size_t shared_bytes) : bytes_(shared_bytes)
{
    // The mapping has to exist before start() forks: MAP_SHARED makes parent and child see the
    // same pages, at the same address, so pointers into it work on both sides. With a private
    // mapping the child's records would never reach the host.
    void* memory = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure with MAP_FAILED, not null. Throwing here means the destructor does not
    // run, so it never unmaps a failed mapping.
    if (memory == MAP_FAILED) {
        throw std::runtime_error(std::string("cannot map memory for the library's process: ") + std::strerror(errno));
    }
    shared_ = memory;  // zero-filled by the kernel: every counter 0, state starting
}

// The child is killed and reaped first, so it is no longer writing into the scratch folder when
// that is removed.
LibrarySide::~LibrarySide()
{
    if (running_ && !ended_) {
        LibraryOutcome ignored;
        kill_and_wait(ignored);
    }
    munmap(shared_, bytes_);
    if (!scratch_.empty()) {
        // The error_code overload keeps a folder that cannot be removed from throwing out of the
        // destructor.
        std::error_code ec;
        fs::remove_all(scratch_, ec);
    }
}

void LibrarySide::start(int (*body)(void*), void* context)
{
    // The library's private copy goes into a folder the host removes afterwards, even when
    // the child dies before it could remove it itself.
    scratch_ = make_private_temp_dir("simhost-side").string();
    // Taken before the fork, so the child can tell whether its parent is still the same process.
    const pid_t parent = getpid();
    std::fflush(nullptr);  // nothing buffered for the child to write a second time
    const pid_t pid = fork();
    // running_ is still false here, so the destructor has no child to kill but still removes the
    // scratch folder.
    if (pid < 0) {
        throw std::runtime_error(std::string("cannot start the library's process: ") + std::strerror(errno));
    }
    if (pid == 0) {
#ifdef __linux__
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the host
#endif
        // The host may die between fork and prctl, too early for the death signal to be sent. The
        // child then has a new parent, and this comparison catches it.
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
        // The signal mask is inherited across fork, so a signal the host's thread had blocked
        // would be blocked here too.
        sigprocmask(SIG_UNBLOCK, &fatal, nullptr);
        // Only the child's environment changes. Code on this side that asks for the temporary
        // directory through TMPDIR gets the scratch folder.
        setenv("TMPDIR", scratch_.c_str(), 1);
        // Stays 2 when body throws. finish_outcome reports a failure with its message only when
        // exit status 2 and state failed come together.
        int status = 2;
        try {
            status = body(context);
        } catch (const std::exception& e) {
            store_message(header(), e.what());
            // The message is stored before the state, and the release order pairs with the host's
            // acquire load: a host that sees failed also sees the whole text.
            header().state.store(ChannelHeader::failed, std::memory_order_release);
        } catch (...) {
            store_message(header(), "unexpected exception on the library side");
            header().state.store(ChannelHeader::failed, std::memory_order_release);
        }
        std::fflush(nullptr);  // what the library printed
        // _exit skips the atexit handlers and static destructors copied from the host, which would
        // otherwise run a second time in the child. It does not flush stdio either, hence the
        // flush before it.
        _exit(status);
    }
    pid_ = pid;
    running_ = true;
}

namespace {

// The wording of cause is relied on: finish_outcome compares it with "exit status 0" and "exit
// status 2" to tell a finished or failed run from a library that called exit(). Change both
// together.
void outcome_from_status(int status, LibraryOutcome& how)
{
    if (WIFSIGNALED(status)) {
        how.end = LibraryEnd::crashed;
        how.cause = "signal " + describe_signal(WTERMSIG(status));
    } else {
        how.end = LibraryEnd::finished;  // refined by the channel's state
        how.cause = "exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
}

}  // namespace

bool LibrarySide::poll(LibraryOutcome& how)
{
    // waitpid can collect a child only once, so the first result is kept and repeated to later
    // callers.
    if (ended_) {
        how = ending_;
        return true;
    }
    if (!running_) {
        return false;
    }
    int status = 0;
    const pid_t r = waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
    // Zero means the child is still running. An interrupted call says nothing about it, so the
    // caller simply polls again.
    if (r == 0 || (r < 0 && errno == EINTR)) {
        return false;
    }
    // The child can no longer be waited for, for example because something else in the process
    // reaped it. Its real status is lost, but the run must still end.
    if (r < 0) {
        ending_.end = LibraryEnd::exited;
        ending_.cause = std::string("lost track of the library's process: ") + std::strerror(errno);
    } else {
        outcome_from_status(status, ending_);
    }
    ended_ = true;
    how = ending_;
    return true;
}

void LibrarySide::kill_and_wait(LibraryOutcome& how)
{
    // Until waitpid collects it, even a dead child keeps its pid, so the signal cannot reach an
    // unrelated process. If the side has already ended, the stored outcome is returned unchanged.
    if (!ended_ && running_) {
        ::kill(static_cast<pid_t>(pid_), SIGKILL);
        int status = 0;
        // Blocks until the child is gone; SIGKILL cannot be caught or ignored. Callers that kill
        // because of a deadline overwrite how.end with timed_out afterwards.
        while (waitpid(static_cast<pid_t>(pid_), &status, 0) < 0 && errno == EINTR) {
        }
        outcome_from_status(status, ending_);
        ended_ = true;
    }
    how = ending_;
}

ResourceUse current_resource_use()
{
    ResourceUse use;
    // Where /proc is absent, this and the two reads below fail quietly and the fields keep their
    // -1.
    if (DIR* fds = opendir("/proc/self/fd")) {
        long n = 0;
        while (const dirent* entry = readdir(fds)) {
            // Leaves out "." and ".."; the other entries are descriptor numbers.
            n += entry->d_name[0] != '.' ? 1 : 0;
        }
        closedir(fds);
        use.open_files = n - 1;  // not the one reading the folder
    }
    {
        std::ifstream maps("/proc/self/maps");
        std::set<std::string> files;
        std::string line;
        long n = 0;
        while (std::getline(maps, line)) {
            ++n;
            // The path is the last field and the earlier ones hold no slash, so it starts at the
            // first one. Anonymous memory and entries such as [heap] have none. A library mapped
            // in four pieces adds 4 to n but one name to files.
            const auto slash = line.find('/');
            if (slash != std::string::npos) {
                files.insert(line.substr(slash));
            }
        }
        // A running process always has mappings, so zero lines means the file could not be read.
        if (n > 0) {
            use.mappings = n;
            use.mapped_files = static_cast<long>(files.size());
        }
    }
    {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmRSS:", 0) == 0) {
                // Skips the six characters of "VmRSS:"; strtol passes over the blanks and stops
                // before the unit, so "VmRSS:   5120 kB" gives 5120.
                use.rss_kib = std::strtol(line.c_str() + 6, nullptr, 10);
            }
        }
    }
    return use;
}

#else

// ---------------------------------------------------------------- Windows: a thread

namespace {

// One library side at a time: the handlers find it here.
LibrarySide* g_side = nullptr;
// Set by the library thread itself and compared in both handlers. Zero is never a valid thread id,
// so nothing matches before the thread has started.
volatile DWORD g_library_thread = 0;
PVOID g_handler = nullptr;
void (*g_previous_abort)(int) = SIG_DFL;
constexpr unsigned long abort_code = 0xE0000003ul;  // ours: abort() on the library thread

// A vectored handler runs before any __try or catch block, so a code listed here ends the library
// thread even if the library would have handled it. Codes that are part of normal running, such as
// the one behind a C++ throw, must stay out.
bool fatal_exception(DWORD code)
{
    switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
    case EXCEPTION_DATATYPE_MISALIGNMENT:
    case EXCEPTION_FLT_DENORMAL_OPERAND:
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INEXACT_RESULT:
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_FLT_OVERFLOW:
    case EXCEPTION_FLT_STACK_CHECK:
    case EXCEPTION_FLT_UNDERFLOW:
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_IN_PAGE_ERROR:
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_OVERFLOW:
    case EXCEPTION_PRIV_INSTRUCTION:
    case EXCEPTION_STACK_OVERFLOW:
    case 0xC00002B4ul:  // STATUS_FLOAT_MULTIPLE_FAULTS
    case 0xC00002B5ul:  // STATUS_FLOAT_MULTIPLE_TRAPS (SSE)
        return true;
    default:
        return false;
    }
}

std::string describe_exception(unsigned long code)
{
    const char* name = nullptr;
    switch (code) {
    case abort_code: return "abort()";
    case EXCEPTION_ACCESS_VIOLATION: name = "access violation"; break;
    case EXCEPTION_INT_DIVIDE_BY_ZERO: name = "integer division by zero"; break;
    case EXCEPTION_FLT_DIVIDE_BY_ZERO: name = "floating-point division by zero"; break;
    case EXCEPTION_FLT_INVALID_OPERATION: name = "floating-point invalid operation"; break;
    case EXCEPTION_FLT_OVERFLOW: name = "floating-point overflow"; break;
    case 0xC00002B4ul:
    case 0xC00002B5ul: name = "floating-point trap"; break;
    case EXCEPTION_ILLEGAL_INSTRUCTION: name = "illegal instruction"; break;
    case EXCEPTION_STACK_OVERFLOW: name = "stack overflow"; break;
    default: name = "fatal exception"; break;
    }
    // Room for "0x", eight digits and the terminator, 11 characters, as unsigned long has 32 bits
    // on Windows.
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08lx", code);
    return std::string("exception ") + hex + " (" + name + ")";
}

// Windows calls this on the thread that faulted, so the current thread id tells whether the
// library is to blame. Faults on other threads are passed on to the usual handling.
LONG CALLBACK on_exception(EXCEPTION_POINTERS* info)
{
    if (g_side == nullptr || GetCurrentThreadId() != g_library_thread ||
        !fatal_exception(info->ExceptionRecord->ExceptionCode)) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    // Stored before the thread exits, so poll() finds the code once the thread handle is
    // signalled.
    g_side->header().crash_code.store(info->ExceptionRecord->ExceptionCode, std::memory_order_release);
    // Does not return to the faulting code. Passing the exception on instead could end the whole
    // process.
    ExitThread(3);
}

// Runs on the thread that called abort(). Returning from here would let abort() go on to end the
// process, so the library thread exits inside the handler.
void on_abort(int signal)
{
    if (g_side != nullptr && GetCurrentThreadId() == g_library_thread) {
        g_side->header().crash_code.store(abort_code, std::memory_order_release);
        ExitThread(3);
    }
    // An abort on another thread is the host's own: the earlier handler is put back and the signal
    // raised again for it.
    std::signal(signal, g_previous_abort);
    std::raise(signal);
}

struct FloatingPointControl {
    unsigned short x87 = 0;
    unsigned int mxcsr = 0;
};

// The library runs in the floating-point environment of simhost's main thread, as it would
// in a single-threaded host: a new Windows thread starts with the x87 unit set to 53-bit
// precision, while the main thread runs with 64-bit extended precision, and a library built
// for x87 arithmetic gives other results under the two.
FloatingPointControl floating_point_control()
{
    FloatingPointControl c;
#if defined(__i386__) || defined(__x86_64__)
    __asm__ volatile("fnstcw %0" : "=m"(c.x87));
    __asm__ volatile("stmxcsr %0" : "=m"(c.mxcsr));
#endif
    return c;
}

// The control words belong to a thread, so this has to be called on the thread that will run the
// library.
void set_floating_point_control(FloatingPointControl c)
{
#if defined(__i386__) || defined(__x86_64__)
    __asm__ volatile("fldcw %0" : : "m"(c.x87));
    __asm__ volatile("ldmxcsr %0" : : "m"(c.mxcsr));
#else
    (void)c;
#endif
}

struct ThreadStart {
    int (*body)(void*);
    void* context;
    ChannelHeader* header;
    FloatingPointControl floating_point;
};
// Static, because the new thread reads it after start() may have returned.
ThreadStart g_start{};

DWORD WINAPI library_thread(LPVOID)
{
    // Comes before any library code, or an early crash would not be recognised as the library's.
    g_library_thread = GetCurrentThreadId();
    set_floating_point_control(g_start.floating_point);
    int status = 2;
    try {
        status = g_start.body(g_start.context);
    } catch (const std::exception& e) {
        store_message(*g_start.header, e.what());
        g_start.header->state.store(ChannelHeader::failed, std::memory_order_release);
    } catch (...) {
        store_message(*g_start.header, "unexpected exception on the library side");
        g_start.header->state.store(ChannelHeader::failed, std::memory_order_release);
    }
    // Becomes the thread's exit code, which poll() turns into the "exit status" text that
    // finish_outcome compares.
    return static_cast<DWORD>(status);
}

}  // namespace

void wait_a_little(unsigned round)
{
    if (round < 256) {
        cpu_relax();
    } else if (round < 2000) {
        // Gives the rest of the time slice to another ready thread and returns at once if there is
        // none.
        Sleep(0);
    } else {
        Sleep(1);
    }
}

LibrarySide::LibrarySide(std::size_t shared_bytes) : bytes_(shared_bytes)
{
    shared_ = VirtualAlloc(nullptr, bytes_, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);  // zeroed
    if (shared_ == nullptr) {
        throw std::runtime_error("cannot allocate memory for the library's thread");
    }
}

LibrarySide::~LibrarySide()
{
    if (running_ && !ended_) {
        LibraryOutcome ignored;
        kill_and_wait(ignored);
    }
    if (thread_ != nullptr) {
        CloseHandle(static_cast<HANDLE>(thread_));
    }
    // Only the side that was started last owns the process-wide handlers; one that never started
    // leaves them alone.
    if (g_side == this) {
        std::signal(SIGABRT, g_previous_abort);
        if (g_handler != nullptr) {
            RemoveVectoredExceptionHandler(g_handler);
            g_handler = nullptr;
        }
        g_side = nullptr;
        g_library_thread = 0;
    }
    // Comes last because the handlers write the crash code into this memory. MEM_RELEASE requires
    // a size of 0 and frees the whole reservation.
    VirtualFree(shared_, 0, MEM_RELEASE);
}

void LibrarySide::start(int (*body)(void*), void* context)
{
    g_side = this;
    // floating_point_control() is read here, on the calling thread, whose settings the library is
    // to get.
    g_start = ThreadStart{body, context, &header(), floating_point_control()};
    // Both handlers are in place before the thread exists, so even a crash while loading is
    // caught. The 1 puts this handler ahead of those already registered.
    g_handler = AddVectoredExceptionHandler(1, on_exception);
    g_previous_abort = std::signal(SIGABRT, on_abort);
    DWORD id = 0;
    // A large stack: a library may keep big arrays on it, as it would in the simulator.
    thread_ = CreateThread(nullptr, 64u << 20, library_thread, nullptr, 0, &id);
    // g_side already points here, so the destructor still removes the handlers although running_
    // is false.
    if (thread_ == nullptr) {
        throw std::runtime_error("cannot start the library's thread");
    }
    thread_id_ = id;
    running_ = true;
}

bool LibrarySide::poll(LibraryOutcome& how)
{
    if (ended_) {
        how = ending_;
        return true;
    }
    // A timeout of 0 only tests the handle and never blocks.
    if (!running_ || WaitForSingleObject(static_cast<HANDLE>(thread_), 0) != WAIT_OBJECT_0) {
        return false;
    }
    const unsigned long code = header().crash_code.load(std::memory_order_acquire);
    DWORD status = 0;
    GetExitCodeThread(static_cast<HANDLE>(thread_), &status);
    // The crash code decides, not the exit status: a thread ended by a handler exits with 3, which
    // on its own would look like a normal return.
    if (code != 0) {
        ending_.end = LibraryEnd::crashed;
        ending_.cause = describe_exception(code);
    } else {
        ending_.end = LibraryEnd::finished;
        ending_.cause = "exit status " + std::to_string(status);
    }
    ended_ = true;
    how = ending_;
    return true;
}

void LibrarySide::kill_and_wait(LibraryOutcome& how)
{
    if (!ended_ && running_) {
        TerminateThread(static_cast<HANDLE>(thread_), 1);
        // TerminateThread only requests the end, so the wait is needed before the shared memory
        // can be released.
        WaitForSingleObject(static_cast<HANDLE>(thread_), INFINITE);
        ending_.end = LibraryEnd::crashed;
        ending_.cause = "thread terminated";
        ended_ = true;
    }
    how = ending_;
}

ResourceUse current_resource_use()
{
    ResourceUse use;
    DWORD handles = 0;
    // Counts handles of every kind, not just files. The other fields stay -1 on Windows.
    if (GetProcessHandleCount(GetCurrentProcess(), &handles)) {
        use.open_files = static_cast<long>(handles);
    }
    return use;
}

#endif
