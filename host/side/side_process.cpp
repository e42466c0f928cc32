// What the two platforms' library sides share: the clock and the words for how a side ended.
#include "side/side_process.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

// The clock's zero point is unspecified, so only the difference between two results means
// anything; a value is no time of day.
double steady_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string describe_signal(int signal)
{
    switch (signal) {
    case SIGSEGV: return "SIGSEGV (segmentation fault)";
    case SIGABRT: return "SIGABRT (abort)";
    case SIGFPE: return "SIGFPE (floating-point or arithmetic trap)";
    case SIGILL: return "SIGILL (illegal instruction)";
#ifndef _WIN32
    // These signals are tested for on POSIX builds alone, because the Windows C runtime defines
    // only a few signal names.
    case SIGBUS: return "SIGBUS (bus error)";
    case SIGTRAP: return "SIGTRAP (trap)";
    case SIGKILL: return "SIGKILL (killed)";
    case SIGTERM: return "SIGTERM (terminated)";
    case SIGINT: return "SIGINT (interrupt)";
    case SIGHUP: return "SIGHUP (hangup)";
    case SIGALRM: return "SIGALRM (alarm clock)";
    case SIGUSR1: return "SIGUSR1 (user signal 1)";
    case SIGSYS: return "SIGSYS (bad system call)";
    case SIGXCPU: return "SIGXCPU (CPU time limit)";
    default: {
        // strsignal may return a null pointer, which must not reach std::string; the number then
        // stands alone. On Linux, SIGPIPE gives "13 (Broken pipe)".
        const char* name = strsignal(signal);
        return std::to_string(signal) + (name != nullptr ? std::string(" (") + name + ")" : std::string());
    }
#else
    default: return std::to_string(signal);
#endif
    }
}

namespace {

// Names of the Windows exceptions a library side dies of.
const char* exception_name(unsigned long code)
{
    switch (code) {
    case 0xC0000005ul: return "access violation";
    case 0xC0000094ul: return "integer division by zero";
    case 0xC000008Eul: return "floating-point division by zero";
    case 0xC0000090ul: return "floating-point invalid operation";
    case 0xC0000091ul: return "floating-point overflow";
    case 0xC00002B4ul:
    case 0xC00002B5ul: return "floating-point trap";
    case 0xC000001Dul: return "illegal instruction";
    case 0xC00000FDul: return "stack overflow";
    // A code without a name here can still be told apart, since describe() prints its hex value in
    // front of these words.
    default: return "fatal exception";
    }
}

}  // namespace

std::string describe(const ProcessEnd& end)
{
    // There is no default case, so a kind outside the enum falls through to "unknown end".
    switch (end.kind) {
    case ProcessEnd::exited: return "exit status " + std::to_string(end.number);
    case ProcessEnd::signalled: return "signal " + describe_signal(static_cast<int>(end.number));
    case ProcessEnd::exception: {
        const auto code = static_cast<unsigned long>(end.number);
        // Tested before the general wording, which would otherwise report abort() as "exception
        // 0xe0000003 (fatal exception)".
        if (code == ABORT_EXCEPTION_CODE) {
            return "abort()";
        }
        // A 32-bit code needs 11 bytes: "0x", eight digits and the terminating null. snprintf
        // would cut a longer value short, not overrun the buffer.
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08lx", code);
        return std::string("exception ") + hex + " (" + exception_name(code) + ")";
    }
    case ProcessEnd::killed: return "ended by simhost";
    // For a lost process the number is an errno value, so strerror puts it into words.
    case ProcessEnd::lost: return std::string("lost track of the library's process: ") + std::strerror(static_cast<int>(end.number));
    }
    return "unknown end";
}
