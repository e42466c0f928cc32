// The library side on Windows: a thread watched by an exception handler. See side_process.h.
#include "library/side_process.h"

#include <atomic>
#include <csignal>
#include <stdexcept>

#include <windows.h>

namespace {

// One library side at a time: the handlers find it here.
SideProcess* g_side = nullptr;
volatile DWORD g_library_thread = 0;
PVOID g_handler = nullptr;
void (*g_previous_abort)(int) = SIG_DFL;
std::atomic<unsigned long> g_crash_code{0};  // the fatal exception that ended the library thread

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

LONG CALLBACK on_exception(EXCEPTION_POINTERS* info)
{
    if (g_side == nullptr || GetCurrentThreadId() != g_library_thread ||
        !fatal_exception(info->ExceptionRecord->ExceptionCode)) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    g_crash_code.store(info->ExceptionRecord->ExceptionCode, std::memory_order_release);
    ExitThread(3);
}

void on_abort(int signal)
{
    if (g_side != nullptr && GetCurrentThreadId() == g_library_thread) {
        g_crash_code.store(ABORT_EXCEPTION_CODE, std::memory_order_release);
        ExitThread(3);
    }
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
    FloatingPointControl floating_point;
};
ThreadStart g_start{};

DWORD WINAPI library_thread(LPVOID)
{
    g_library_thread = GetCurrentThreadId();
    set_floating_point_control(g_start.floating_point);
    return static_cast<DWORD>(g_start.body(g_start.context));
}

}  // namespace

void wait_a_little(unsigned round)
{
    if (round < 256) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    } else if (round < 2000) {
        Sleep(0);
    } else {
        Sleep(1);
    }
}

SideProcess::SideProcess(std::size_t shared_bytes) : bytes_(shared_bytes)
{
    shared_ = VirtualAlloc(nullptr, bytes_, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);  // zeroed
    if (shared_ == nullptr) {
        throw std::runtime_error("cannot allocate memory for the library's thread");
    }
}

SideProcess::~SideProcess()
{
    if (running_ && !ended_) {
        ProcessEnd ignored;
        kill_and_wait(ignored);
    }
    if (thread_ != nullptr) {
        CloseHandle(static_cast<HANDLE>(thread_));
    }
    if (g_side == this) {
        std::signal(SIGABRT, g_previous_abort);
        if (g_handler != nullptr) {
            RemoveVectoredExceptionHandler(g_handler);
            g_handler = nullptr;
        }
        g_side = nullptr;
        g_library_thread = 0;
    }
    VirtualFree(shared_, 0, MEM_RELEASE);
}

void SideProcess::start(int (*body)(void*), void* context)
{
    g_side = this;
    g_crash_code.store(0, std::memory_order_relaxed);
    g_start = ThreadStart{body, context, floating_point_control()};
    g_handler = AddVectoredExceptionHandler(1, on_exception);
    g_previous_abort = std::signal(SIGABRT, on_abort);
    DWORD id = 0;
    // A large stack: a library may keep big arrays on it, as it would in the simulator.
    thread_ = CreateThread(nullptr, 64u << 20, library_thread, nullptr, 0, &id);
    if (thread_ == nullptr) {
        throw std::runtime_error("cannot start the library's thread");
    }
    running_ = true;
}

bool SideProcess::poll(ProcessEnd& end)
{
    if (ended_) {
        end = ending_;
        return true;
    }
    if (!running_ || WaitForSingleObject(static_cast<HANDLE>(thread_), 0) != WAIT_OBJECT_0) {
        return false;
    }
    const unsigned long code = g_crash_code.load(std::memory_order_acquire);
    DWORD status = 0;
    GetExitCodeThread(static_cast<HANDLE>(thread_), &status);
    ending_ = code != 0 ? ProcessEnd{ProcessEnd::exception, static_cast<long long>(code)}
                        : ProcessEnd{ProcessEnd::exited, static_cast<long long>(status)};
    ended_ = true;
    end = ending_;
    return true;
}

void SideProcess::kill_and_wait(ProcessEnd& end)
{
    if (!ended_ && running_) {
        TerminateThread(static_cast<HANDLE>(thread_), 1);
        WaitForSingleObject(static_cast<HANDLE>(thread_), INFINITE);
        ending_ = ProcessEnd{ProcessEnd::killed, 0};
        ended_ = true;
    }
    end = ending_;
}
