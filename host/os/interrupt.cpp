#include "os/interrupt.h"

#include <csignal>

namespace {

volatile std::sig_atomic_t g_interrupts = 0;

#ifdef _WIN32
constexpr int CAUGHT[] = {SIGINT, SIGTERM, SIGBREAK};
#else
constexpr int CAUGHT[] = {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGALRM};
#endif

extern "C" void on_interrupt(int signal)
{
    if (g_interrupts < 1000) {
        g_interrupts = g_interrupts + 1;
    }
#ifdef _WIN32
    std::signal(signal, on_interrupt);  // the C runtime resets the handler before calling it
#else
    (void)signal;
#endif
}

}  // namespace

void catch_interrupts()
{
    for (const int signal : CAUGHT) {
#ifdef _WIN32
        std::signal(signal, on_interrupt);
#else
        struct sigaction action {};
        action.sa_handler = on_interrupt;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;  // the host's reads and writes go on; the loop looks at the count
        sigaction(signal, &action, nullptr);
#endif
    }
}

bool interrupt_requested()
{
    return g_interrupts != 0;
}

int interrupt_count()
{
    return g_interrupts;
}

void library_side_takes_interrupts_as_default()
{
#ifndef _WIN32
    for (const int signal : CAUGHT) {
        std::signal(signal, SIG_DFL);
    }
#endif
}
