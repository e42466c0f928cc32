/* Controller libraries that misbehave, one way each, chosen by HOSTILE_KIND at build time.
 * The calls are counted from the first one after loading; the misbehaviour comes at call
 * HOSTILE_STEP (0-based), before which every call gives ordinary outputs; the after_last
 * kinds misbehave when unloaded, after every call. */
#define _GNU_SOURCE
#include <fenv.h>
#include <math.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ordinary_outputs.h"

#define KIND_SEGV 1
#define KIND_ABORT 2
#define KIND_FPE 3
#define KIND_HANG 4
#define KIND_NONFINITE 5
#define KIND_EXIT 6
#define KIND_UNSTEADY 7
#define KIND_SILENT 8
#define KIND_AFTER_LAST_SEGV 9
#define KIND_AFTER_LAST_EXIT 10
#define KIND_AFTER_LAST_HANG 12
#define KIND_HUGE 11
#define KIND_VAST 13
#define KIND_DAEMON 21
#define KIND_FORK_EXIT 22
#define KIND_STUBBORN 23
#define KIND_SLOW_LOAD 24
#define KIND_ALARM_LOAD 25
#define KIND_ROUND_IN_CALL 26
#define KIND_ROUND_ON_LOAD 27
#define KIND_ORDINARY 28
#define KIND_OVERRUN_OUT 29
#define KIND_OVERRUN_IN 30
#define KIND_X87_IN_CALL 31
#define KIND_CHATTY 32
#define KIND_FTZ_IN_CALL 33
#define KIND_DEAF_CASE 34

#ifndef HOSTILE_STEP
#define HOSTILE_STEP 100
#endif
/* The counter output's period, in calls: it is 0 on every HOSTILE_PERIOD-th call. */
#ifndef HOSTILE_PERIOD
#define HOSTILE_PERIOD 100
#endif

static long calls;

/* The process id of a process the library started, for the test to look for afterwards. */
__attribute__((unused)) static void note_pid(long pid)
{
    const char* file = getenv("HOSTILE_PID_FILE");
    FILE* out = file != NULL ? fopen(file, "w") : NULL;
    if (out != NULL) {
        fprintf(out, "%ld\n", pid);
        fclose(out);
    }
}

#if HOSTILE_KIND == KIND_SLOW_LOAD
/* Loads in 20 s; a file named by HOSTILE_LOADING_MARK tells the test that loading has begun. */
__attribute__((constructor)) static void load_slowly(void)
{
    const char* mark = getenv("HOSTILE_LOADING_MARK");
    FILE* out = mark != NULL ? fopen(mark, "w") : NULL;
    if (out != NULL) {
        fclose(out);
    }
    sleep(20);
}
#elif HOSTILE_KIND == KIND_ALARM_LOAD
__attribute__((constructor)) static void load_with_an_alarm(void)
{
    raise(SIGALRM);
}
#elif HOSTILE_KIND == KIND_ROUND_ON_LOAD
__attribute__((constructor)) static void round_upward(void)
{
    fesetround(FE_UPWARD);
}
#endif

#if HOSTILE_KIND == KIND_DEAF_CASE
/* Every process that has the library mapped and forks (a sweep's case forked from its
 * template, which starts its library side) ignores the termination signals from then on,
 * as does the library's process, and the call of step 100 never returns: nothing of the
 * case heeds a SIGTERM. That call starts a process that leaves the case's session first. */
static void ignore_termination(void)
{
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
}
__attribute__((constructor)) static void deaf_after_every_fork(void)
{
    pthread_atfork(NULL, ignore_termination, ignore_termination);
}
#endif

#if HOSTILE_KIND == KIND_CHATTY
/* Prints on stdout as a developer's debugging does: when loaded, in calls (buffered and
 * straight to the file descriptor) and when unloaded. */
__attribute__((constructor)) static void say_loaded(void)
{
    printf("hello from lib: loaded\n");
}
__attribute__((destructor)) static void say_unloaded(void)
{
    printf("hello from lib: unloaded after %ld calls\n", calls);
}
#endif

#if HOSTILE_KIND == KIND_AFTER_LAST_SEGV || HOSTILE_KIND == KIND_AFTER_LAST_EXIT || HOSTILE_KIND == KIND_AFTER_LAST_HANG
/* When the library is unloaded, after its last call: a crash, an exit, or a wait without end. */
__attribute__((destructor)) static void after_the_last_call(void)
{
    if (calls == 0) {
        return;
    }
#if HOSTILE_KIND == KIND_AFTER_LAST_SEGV
    static volatile unsigned long address = 0; /* a null pointer the compiler cannot see through */
    *(volatile int*)address = 1;
#elif HOSTILE_KIND == KIND_AFTER_LAST_HANG
    for (;;) {
        pause();
    }
#else
    _exit(5);
#endif
}
#endif

__attribute__((visibility("default"))) void simuser(double t, double dt, const double* in, double* out)
{
    const long k = calls++;
    (void)dt;
#if HOSTILE_KIND == KIND_SILENT
    /* Writes its outputs on the first call only; later calls leave the vector as it is. */
    if (k > 0) {
        return;
    }
#endif
    /* Ordinary outputs: a PWM that follows the sign of the error, the counter as the call number. */
    ordinary_outputs(t, in, out, (double)(k % HOSTILE_PERIOD));
#if HOSTILE_KIND == KIND_CHATTY
    if (k == 0) {
        printf("hello from lib: t = %g\n", t);
    } else if (k == 1) {
        static const char line[] = "hello from lib: straight to stdout\n";
        (void)!write(1, line, sizeof line - 1);
    }
#endif
#if HOSTILE_KIND == KIND_ROUND_IN_CALL || HOSTILE_KIND == KIND_ROUND_ON_LOAD
    /* From the first call on, rounding upward (set here or when loaded); out7 says whether
     * the library still sees its own rounding: 1, or NaN, which a summary counts. */
    if (k == 0) {
        fesetround(FE_UPWARD);
    }
    out[7] = fegetround() == FE_UPWARD ? 1.0 : NAN;
#endif
#if HOSTILE_KIND == KIND_X87_IN_CALL
    /* From the first call on, the x87 unit rounds upward to 24 bits (the SSE control is left
     * alone); out7 says whether the library still sees its own x87 control word. */
    {
        const unsigned short own = 0x087f;
        unsigned short now = 0;
        if (k == 0) {
            __asm__ volatile("fldcw %0" : : "m"(own));
        }
        __asm__ volatile("fnstcw %0" : "=m"(now));
        out[7] = now == own ? 1.0 : NAN;
    }
#endif
#if HOSTILE_KIND == KIND_FTZ_IN_CALL && (defined(__x86_64__) || defined(__i386__))
    /* From the first call on, SSE flushes subnormal results to zero and reads subnormal
     * inputs as zero (the rounding is left alone, so that only the whole control shows it);
     * out7 says whether the library still sees its own control: 1, or NaN. */
    {
        const unsigned flush = 0x8040; /* FTZ | DAZ */
        unsigned now = 0;
        __asm__ volatile("stmxcsr %0" : "=m"(now));
        if (k == 0) {
            now |= flush;
            __asm__ volatile("ldmxcsr %0" : : "m"(now));
        }
        out[7] = (now & flush) == flush ? 1.0 : NAN;
    }
#endif
#if HOSTILE_KIND == KIND_NONFINITE
    /* From HOSTILE_STEP on, every third call: NaN or an infinity on the bridge outputs and
     * on uk, the counter, uc. */
    if (k >= HOSTILE_STEP && k % 3 == 0) {
        out[0] = NAN;
        out[2] = INFINITY;
        out[6] = NAN;
    } else if (k >= HOSTILE_STEP && k % 3 == 1) {
        out[1] = -INFINITY;
        out[7] = NAN;
    }
#elif HOSTILE_KIND == KIND_UNSTEADY
    /* An output that depends on the process it runs in: no two runs agree. */
    out[7] = (double)getpid();
#elif HOSTILE_KIND == KIND_VAST
    /* From HOSTILE_STEP on, every other call: two finite outputs (uk and uc) whose sum is
     * past the largest double, each of them finite. */
    if (k >= HOSTILE_STEP && k % 2 == 0) {
        out[2] = 1.7e308;
        out[3] = 1.7e308;
    }
#elif HOSTILE_KIND == KIND_HUGE
    /* From HOSTILE_STEP on, a finite PWM1 so large that the current it drives would not be. */
    if (k >= HOSTILE_STEP) {
        out[0] = 1.7e307;
        out[1] = 0.0;
    }
#else
    if (k != HOSTILE_STEP) {
        return;
    }
#if HOSTILE_KIND == KIND_SEGV
    {
        /* A null pointer the compiler cannot see through: fcpu times 0. */
        volatile int* nowhere = (volatile int*)(unsigned long)(in[2] * 0.0);
        *nowhere = 1;
    }
#elif HOSTILE_KIND == KIND_ABORT
    abort();
#elif HOSTILE_KIND == KIND_FPE
    {
        volatile double zero = 0.0;
        feenableexcept(FE_DIVBYZERO | FE_INVALID);
        out[2] = 1.0 / zero;
    }
#elif HOSTILE_KIND == KIND_HANG || HOSTILE_KIND == KIND_DEAF_CASE
#if HOSTILE_KIND == KIND_DEAF_CASE
    /* And a process of its own in a session of its own, which holds the case's stderr open:
     * nothing that ends the case's process group or its library side reaches it. */
    if (fork() == 0) {
        setsid();
        for (;;) {
            pause();
        }
    }
#endif
    for (;;) {
        pause();
    }
#elif HOSTILE_KIND == KIND_EXIT
    exit(7);
#elif HOSTILE_KIND == KIND_DAEMON
    /* A daemon the classic way: fork, a new session, fork again, the middle one exits and
     * the library waits for it. */
    {
        const pid_t middle = fork();
        if (middle == 0) {
            setsid();
            const pid_t daemon = fork();
            if (daemon == 0) {
                sleep(60);
                _exit(0);
            }
            note_pid((long)daemon);
            _exit(0);
        }
        waitpid(middle, NULL, 0);
    }
#elif HOSTILE_KIND == KIND_FORK_EXIT
    /* The process goes on in a copy of itself: the original ends, the copy keeps calling. */
    {
        const pid_t copy = fork();
        if (copy != 0) {
            note_pid((long)copy);
            _exit(0);
        }
    }
#elif HOSTILE_KIND == KIND_OVERRUN_OUT
    /* Below out[0]: out[-9] .. out[-16]. */
    for (int i = 9; i <= 16; ++i) {
        out[-i] = 1.0;
    }
#elif HOSTILE_KIND == KIND_OVERRUN_IN
    /* Past in[2], through the const: in[3] .. in[15]. */
    for (int i = 3; i <= 15; ++i) {
        ((double*)in)[i] = 2.0;
    }
#elif HOSTILE_KIND == KIND_STUBBORN
    /* Deaf to the termination signals, out of simhost's session, and stuck. */
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    setsid();
    for (;;) {
        pause();
    }
#endif
#endif
}
