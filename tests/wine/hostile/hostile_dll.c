/* Controller DLLs that end or break their process at call HOSTILE_STEP (0-based), one way
 * each, chosen by HOSTILE_KIND; every call before gives ordinary outputs. Before it
 * misbehaves, the DLL prints its temporary folder and its own file name, so that the test can
 * check that simhost.exe removed both. Two more never misbehave that way: one sets the x87
 * unit to round upward to 24 bits from its first call on, and one behaves (for comparison). */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

#define KIND_EXIT 1
#define KIND_EXIT_PROCESS 2
#define KIND_TERMINATE_PROCESS 3
#define KIND_ACCESS_VIOLATION 4
#define KIND_ABORT 5
#define KIND_HANG 6
#define KIND_X87 7
#define KIND_ORDINARY 8

#define HOSTILE_STEP 100

static long calls;

static void say_where(void)
{
    char temp[MAX_PATH] = "";
    char self[MAX_PATH] = "";
    HMODULE module = NULL;
    GetTempPathA(sizeof temp, temp);
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       (LPCSTR)&say_where, &module);
    GetModuleFileNameA(module, self, sizeof self);
    printf("temp=%s\nmodule=%s\n", temp, self);
    fflush(stdout);
}

__declspec(dllexport) void simuser(double t, double dt, const double* in, double* out)
{
    const long k = calls++;
    const double e = in[0] - in[1];
    (void)dt;
    out[0] = e > 0 ? 1.0 : 0.0;
    out[1] = e > 0 ? 0.0 : 1.0;
    out[2] = e;
    out[6] = (double)(k % 100);
    out[7] = t;
#if HOSTILE_KIND == KIND_X87 || HOSTILE_KIND == KIND_ORDINARY
    {
        /* out7: whether the library still sees the x87 control word it set. */
        const unsigned short own = 0x087f;
        unsigned short now = 0;
        if (k == 0 && HOSTILE_KIND == KIND_X87) {
            __asm__ volatile("fldcw %0" : : "m"(own));
        }
        __asm__ volatile("fnstcw %0" : "=m"(now));
        out[7] = now == own ? 1.0 : 0.0;
        return;
    }
#endif
    if (k != HOSTILE_STEP) {
        return;
    }
    say_where();
#if HOSTILE_KIND == KIND_EXIT
    exit(7);
#elif HOSTILE_KIND == KIND_EXIT_PROCESS
    ExitProcess(5);
#elif HOSTILE_KIND == KIND_TERMINATE_PROCESS
    TerminateProcess(GetCurrentProcess(), 9);
#elif HOSTILE_KIND == KIND_ACCESS_VIOLATION
    {
        volatile int* nowhere = (volatile int*)(ULONG_PTR)(in[2] * 0.0);
        *nowhere = 1;
    }
#elif HOSTILE_KIND == KIND_ABORT
    abort();
#elif HOSTILE_KIND == KIND_HANG
    Sleep(INFINITE);
#endif
}
