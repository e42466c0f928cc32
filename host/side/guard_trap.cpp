#include "side/guard_trap.h"

#include "os/guard_pages.h"
#include "side/side_channel.h"

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#include <windows.h>
#else
#include <csignal>
#include <cstring>
#include <unistd.h>
#endif

namespace {

// The trap's state: set once before the first call, read by the handler.
SideChannel* channel_ = nullptr;
GuardPages pages_;
#if defined(_WIN32)
void* trap_handler_ = nullptr;  // the trap as AddVectoredExceptionHandler gave it
#else
struct sigaction library_action_ {};  // the handler the library set, if any
bool library_has_action_ = false;
alignas(16) char trap_stack_[64 * 1024];
#endif

// Async-signal-safe text: appends to a fixed buffer.
struct Text {
    char* at;
    char* end;
    void put(const char* s)
    {
        while (*s != '\0' && at < end) {
            *at++ = *s++;
        }
    }
    void put_signed(long long v)
    {
        if (v < 0) {
            put("-");
        }
        unsigned long long u = v < 0 ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u != 0);
        while (n > 0 && at < end) {
            *at++ = digits[--n];
        }
    }
    void put_hex(std::uintptr_t v)
    {
        put("0x");
        char digits[2 * sizeof v];
        int n = 0;
        do {
            digits[n++] = "0123456789abcdef"[v & 15];
            v >>= 4;
        } while (v != 0);
        while (n > 0 && at < end) {
            *at++ = digits[--n];
        }
    }
};

// "out[8] at address 0x...: the write trapped before it was made, so its value is not
// known (the vectors are in[0..2] and out[0..7])"
void report(const void* address)
{
    const GuardedVectorsOnPage v = guarded_vectors_on_page;
    const char* a = static_cast<const char*>(address);
    Text t{channel_->message, channel_->message + sizeof channel_->message - 1};
    if (v.in != nullptr) {
        const bool before = pages_.in_before(address);
        const char* base = reinterpret_cast<const char*>(before ? v.in : v.out);
        t.put(before ? "in[" : "out[");
        t.put_signed(static_cast<long long>((a - base) >> 3));
        t.put("] at address ");
    } else {
        t.put("the page around the vectors at address ");
    }
    t.put_hex(reinterpret_cast<std::uintptr_t>(address));
    t.put(": the write trapped before it was made, so its value is not known");
    if (v.in != nullptr) {
        t.put(" (the vectors are in[0..");
        t.put_signed(v.inputs - 1);
        t.put("] and out[0..");
        t.put_signed(v.outputs - 1);
        t.put("])");
    }
    *t.at = '\0';
    channel_->published.store(channel_->written.load(std::memory_order_relaxed), std::memory_order_release);
    channel_->state.store(SideChannel::wrote_where_it_must_not, std::memory_order_release);
}

#if defined(_WIN32)
// An access violation in the pages around the vectors ends the side after its report; every
// other exception goes on to the next handler (the library's own, its frames, or the side's
// last one, which ends the process with the exception's code), as without the trap.
LONG WINAPI on_exception(EXCEPTION_POINTERS* info)
{
    const EXCEPTION_RECORD* record = info->ExceptionRecord;
    if (channel_ != nullptr && record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && record->NumberParameters >= 2) {
        const void* address = reinterpret_cast<const void*>(record->ExceptionInformation[1]);
        if (pages_.in_before(address) || pages_.in_after(address)) {
            report(address);
            TerminateProcess(GetCurrentProcess(), SIDE_FAILED);
        }
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

// First in the chain of vectored handlers, in front of any the library added since. Windows
// cannot say which handler is first, so the trap is added again in front and its earlier
// entry taken out after, leaving no moment without it.
void put_trap_in_front()
{
    void* const again = AddVectoredExceptionHandler(1, on_exception);
    if (again == nullptr) {
        return;  // the entry already there stays
    }
    if (trap_handler_ != nullptr) {
        RemoveVectoredExceptionHandler(trap_handler_);
    }
    trap_handler_ = again;
}
#else
void on_fault(int signal, siginfo_t* info, void* context)
{
    const void* address = info->si_addr;
    if (channel_ != nullptr && (pages_.in_before(address) || pages_.in_after(address))) {
        report(address);
        _exit(SIDE_FAILED);
    }
    if (library_has_action_) {
        if ((library_action_.sa_flags & SA_SIGINFO) != 0 && library_action_.sa_sigaction != nullptr) {
            library_action_.sa_sigaction(signal, info, context);
            return;
        }
        if (library_action_.sa_handler != SIG_DFL && library_action_.sa_handler != SIG_IGN) {
            library_action_.sa_handler(signal);
            return;
        }
    }
    // As without the trap: the fault comes again and ends the process by the signal.
    std::signal(SIGSEGV, SIG_DFL);
}

void put_trap_in_front()
{
    struct sigaction now {};
    if (sigaction(SIGSEGV, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) != 0 && now.sa_sigaction == on_fault) {
        return;
    }
    if (now.sa_handler != SIG_DFL || (now.sa_flags & SA_SIGINFO) != 0) {
        library_action_ = now;  // the library's, for its own faults
        library_has_action_ = true;
    }
    stack_t stack{};
    stack.ss_sp = trap_stack_;
    stack.ss_size = sizeof trap_stack_;
    sigaltstack(&stack, nullptr);
    struct sigaction trap {};
    trap.sa_sigaction = on_fault;
    trap.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&trap.sa_mask);
    sigaction(SIGSEGV, &trap, nullptr);
}
#endif

}  // namespace

void install_guard_trap(SideChannel& channel)
{
    pages_ = guard_pages();
    channel_ = &channel;
    put_trap_in_front();
    guard_pages_watch = put_trap_in_front;
}
