/* Controller DLLs that end or break their process at call HOSTILE_STEP (0-based), one way
 * each, chosen by HOSTILE_KIND; every call before gives ordinary outputs. Before it
 * misbehaves, the DLL prints its temporary folder and its own file name, so that the test can
 * check that simhost.exe removed both. Two more never misbehave that way: one sets the x87
 * unit to round upward to 24 bits from its first call on, and one behaves (for comparison).
 * KIND_STRAY writes 1.0 where HOSTILE_STRAY says: "out:N" (out[N]), "in:N" (in[N], through
 * the const) or "null" (address 0); with HOSTILE_OWN_HANDLER = "load" or "call" it first adds
 * a vectored exception handler of its own, first in the chain, that ends the process with
 * status 9 on any access violation, when loaded or in its first call. "read:N" reads 8 bytes
 * of the DLL's own file into out[N] with ReadFile and leaves the call's error in out[2] (0
 * when it succeeded). */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#define KIND_EXIT 1
#define KIND_EXIT_PROCESS 2
#define KIND_TERMINATE_PROCESS 3
#define KIND_ACCESS_VIOLATION 4
#define KIND_ABORT 5
#define KIND_HANG 6
#define KIND_X87 7
#define KIND_ORDINARY 8
#define KIND_STRAY 9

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

#if HOSTILE_KIND == KIND_STRAY
static LONG WINAPI own_handler(EXCEPTION_POINTERS* info)
{
    if (info->ExceptionRecord->ExceptionCode == EXCEPTION_ACCESS_VIOLATION) {
        TerminateProcess(GetCurrentProcess(), 9);
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

static void own_handler_when(const char* when)
{
    const char* asked = getenv("HOSTILE_OWN_HANDLER");
    if (asked != NULL && strcmp(asked, when) == 0) {
        AddVectoredExceptionHandler(1, own_handler);
    }
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    (void)instance;
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) {
        own_handler_when("load");
    }
    return TRUE;
}

/* 8 bytes of this DLL's file read into where; the call's error, 0 when it succeeded. */
static double read_into(double* where)
{
    char self[MAX_PATH] = "";
    HMODULE module = NULL;
    DWORD got = 0;
    HANDLE file;
    BOOL read;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       (LPCSTR)&read_into, &module);
    GetModuleFileNameA(module, self, sizeof self);
    file = CreateFileA(self, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    SetLastError(0);
    read = ReadFile(file, where, sizeof(double), &got, NULL);
    const DWORD error = read && got == sizeof(double) ? 0 : GetLastError();
    CloseHandle(file);
    return (double)error;
}

static void stray(const double* in, double* out)
{
    const char* slot = getenv("HOSTILE_STRAY");
    if (slot == NULL) {
        return;
    }
    if (strncmp(slot, "out:", 4) == 0) {
        out[atol(slot + 4)] = 1.0;
    } else if (strncmp(slot, "in:", 3) == 0) {
        ((double*)in)[atol(slot + 3)] = 1.0;
    } else if (strcmp(slot, "null") == 0) {
        *(volatile double*)(ULONG_PTR)(in[2] * 0.0) = 1.0;
    } else if (strncmp(slot, "read:", 5) == 0) {
        out[2] = read_into(out + atol(slot + 5));
    }
}
#endif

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
#if HOSTILE_KIND == KIND_STRAY
    if (k == 0) {
        own_handler_when("call");
    }
#endif
    if (k != HOSTILE_STEP) {
        return;
    }
    say_where();
#if HOSTILE_KIND == KIND_STRAY
    stray(in, out);
#endif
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
