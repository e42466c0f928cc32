/* Controller libraries that write where they must not, chosen by STRAY_KIND at build time,
 * with ordinary outputs otherwise (a PWM that follows the sign of the error):
 *   STRAY_WRITE   at call 100, 1.0 into the slot HOSTILE_STRAY names, "out:N" (out[N]) or
 *                 "in:N" (in[N], through the const); with HOSTILE_OWN_HANDLER = "load" or
 *                 "call" it first sets a SIGSEGV handler of its own that ends the process
 *                 with status 9, when loaded or in its first call; "read:N" reads 8 bytes
 *                 of /dev/zero into out[N] through the system call and leaves the call's
 *                 errno in out[2] (0 when it succeeded);
 *   LATE_WRITER   a thread of its own that, from the first call on, keeps writing out[0]
 *                 (1 and 0 in turn) and 0 into out[1], also while simhost reads them after
 *                 the call. */
#define _GNU_SOURCE
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "ordinary_outputs.h"

#define STRAY_WRITE 1
#define LATE_WRITER 2

static long calls;

#if STRAY_KIND == STRAY_WRITE
static void own_handler(int signal)
{
    (void)signal;
    _exit(9);
}
static void set_own_handler(void)
{
    struct sigaction a;
    memset(&a, 0, sizeof a);
    a.sa_handler = own_handler;
    sigaction(SIGSEGV, &a, NULL);
}
static int own_handler_when(const char* when)
{
    const char* asked = getenv("HOSTILE_OWN_HANDLER");
    return asked != NULL && strcmp(asked, when) == 0;
}
__attribute__((constructor)) static void loaded(void)
{
    if (own_handler_when("load")) {
        set_own_handler();
    }
}
#elif STRAY_KIND == LATE_WRITER
static double* volatile late_out;
static void* keep_writing(void* unused)
{
    (void)unused;
    for (unsigned long i = 0;; ++i) {
        double* out = late_out;
        if (out != NULL) {
            out[0] = (double)(i & 1);
            out[1] = 0.0;
        }
    }
    return NULL;
}
#endif

__attribute__((visibility("default"))) void simuser(double t, double dt, const double* in, double* out)
{
    const long k = calls++;
    (void)dt;
    ordinary_outputs(t, in, out, (double)k);
#if STRAY_KIND == STRAY_WRITE
    if (k == 0 && own_handler_when("call")) {
        set_own_handler();
    }
    if (k == 100) {
        const char* slot = getenv("HOSTILE_STRAY");
        if (slot != NULL && strncmp(slot, "out:", 4) == 0) {
            out[atol(slot + 4)] = 1.0;
        } else if (slot != NULL && strncmp(slot, "in:", 3) == 0) {
            ((double*)in)[atol(slot + 3)] = 1.0;
        } else if (slot != NULL && strncmp(slot, "read:", 5) == 0) {
            const int zero = open("/dev/zero", O_RDONLY);
            errno = 0;
            const ssize_t n = read(zero, out + atol(slot + 5), sizeof(double));
            out[2] = n == (ssize_t)sizeof(double) ? 0.0 : (double)errno;
            close(zero);
        }
    }
#elif STRAY_KIND == LATE_WRITER
    if (k == 0) {
        late_out = out;
        pthread_t thread;
        pthread_create(&thread, NULL, keep_writing, NULL);
    }
#endif
}
