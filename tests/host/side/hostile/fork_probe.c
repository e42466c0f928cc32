/* A library that tells a sweep's test how its case was started. On its first call, with
 * PROBE_FILE set, it appends a line "CASE PARENT GRANDPARENT OTHERS DESCRIPTORS" to that file:
 * the pid of the case's run (the library side's parent), that run's parent (the sweep for a
 * fresh process, the worker's template for a forked one), that one's parent, how many other
 * libraries of its own folder its process has loaded (0 in a fresh run), and the descriptors
 * open in its process, "0,1,2" (as many as it has: up to 16). When the file then
 * has PROBE_CRASH_AT lines, that call crashes (a write through a null pointer); at
 * PROBE_HANG_AT lines it never returns. Otherwise ordinary outputs (hostile.c's) and a count
 * of calls that starts at 0 in a fresh state.
 * Built as it is, or doing while it loads what a process forked after the load would not do
 * as a fresh one: starting a thread (PROBE_THREAD_AT_LOAD), opening a file and keeping it
 * open (PROBE_FILE_AT_LOAD), moving to another working folder (PROBE_CHDIR_AT_LOAD),
 * setting a variable of the environment (PROBE_SETENV_AT_LOAD) or starting a process that
 * waits until its parent ends (PROBE_PROCESS_AT_LOAD). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#if PROBE_THREAD_AT_LOAD
#include <pthread.h>
#endif
#if PROBE_PROCESS_AT_LOAD
#include <signal.h>
#include <sys/prctl.h>
#endif

#include "ordinary_outputs.h"

static long calls;

#if PROBE_THREAD_AT_LOAD
static void* wait_forever(void* unused)
{
    (void)unused;
    for (;;) {
        pause();
    }
    return NULL;
}
__attribute__((constructor)) static void start_a_thread(void)
{
    pthread_t thread;
    if (pthread_create(&thread, NULL, wait_forever, NULL) == 0) {
        pthread_detach(thread);
    }
}
#endif

#if PROBE_FILE_AT_LOAD
static int kept_open = -1;
__attribute__((constructor)) static void open_a_file(void)
{
    kept_open = open("/proc/self/status", O_RDONLY);
}
#endif

#if PROBE_CHDIR_AT_LOAD
__attribute__((constructor)) static void move_to_the_root(void)
{
    (void)!chdir("/");
}
#endif

#if PROBE_PROCESS_AT_LOAD
__attribute__((constructor)) static void start_a_process(void)
{
    const pid_t parent = getpid();
    if (fork() == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) {
            _exit(0);
        }
        for (;;) {
            pause();
        }
    }
}
#endif

#if PROBE_SETENV_AT_LOAD
__attribute__((constructor)) static void set_a_variable(void)
{
    setenv("PROBE_LOADED", "1", 1);
}
#endif

/* The parent of process pid, from /proc/PID/stat ("PID (name) STATE PPID ..."). */
static long parent_of(long pid)
{
    char path[64], line[512];
    snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    FILE* f = fopen(path, "r");
    long parent = -1;
    if (f != NULL && fgets(line, sizeof line, f) != NULL) {
        const char* close = strrchr(line, ')');
        if (close != NULL) {
            sscanf(close + 2, "%*c %ld", &parent);
        }
    }
    if (f != NULL) {
        fclose(f);
    }
    return parent;
}

/* Libraries loaded in this process from this library's folder, this one not counted. */
struct Neighbours {
    const char* own;
    size_t folder;  /* the length of own's folder, its slash included */
    int count;
};

static int count_neighbour(struct dl_phdr_info* info, size_t size, void* data)
{
    (void)size;
    struct Neighbours* n = data;
    const char* name = info->dlpi_name;
    if (name != NULL && strncmp(name, n->own, n->folder) == 0 && strchr(name + n->folder, '/') == NULL &&
        strcmp(name, n->own) != 0) {
        ++n->count;
    }
    return 0;
}

static const char this_library[] = "fork_probe";  /* an object of this library, for dladdr */

static int other_libraries_here(void)
{
    Dl_info self;
    if (dladdr(this_library, &self) == 0 || self.dli_fname == NULL) {
        return -1;
    }
    const char* slash = strrchr(self.dli_fname, '/');
    struct Neighbours n = {self.dli_fname, slash != NULL ? (size_t)(slash - self.dli_fname + 1) : 0, 0};
    dl_iterate_phdr(count_neighbour, &n);
    return n.count;
}

/* "0,1,2": the descriptors open in this process, in order, the one that reads them left out. */
static void open_descriptors(char* text, size_t size)
{
    text[0] = '\0';
    size_t used = 0;
    for (int fd = 0, listed = 0; fd < 1024 && listed < 16; ++fd) {
        if (fcntl(fd, F_GETFD) == -1) {
            continue;
        }
        used += (size_t)snprintf(text + used, size - used, "%s%d", listed == 0 ? "" : ",", fd);
        ++listed;
    }
    if (used == 0) {
        snprintf(text, size, "none");
    }
}

static void report_start(void)
{
    const char* file = getenv("PROBE_FILE");
    if (file == NULL) {
        return;
    }
    const long run = (long)getppid();
    const long parent = parent_of(run);
    char descriptors[96];
    open_descriptors(descriptors, sizeof descriptors);
    char line[256];
    const int n = snprintf(line, sizeof line, "%ld %ld %ld %d %s\n", run, parent, parent_of(parent), other_libraries_here(),
                           descriptors);
    const int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    (void)!write(fd, line, (size_t)n);
    close(fd);
    FILE* in = fopen(file, "r");
    long lines = 0;
    for (int c; in != NULL && (c = fgetc(in)) != EOF;) {
        lines += c == '\n';
    }
    if (in != NULL) {
        fclose(in);
    }
    const char* crash = getenv("PROBE_CRASH_AT");
    const char* hang = getenv("PROBE_HANG_AT");
    if (crash != NULL && atol(crash) == lines) {
        *(volatile int*)0 = 1;
    }
    while (hang != NULL && atol(hang) == lines) {
        pause();
    }
}

__attribute__((visibility("default"))) void simuser(double t, double dt, const double* in, double* out)
{
    (void)dt;
    if (calls == 0) {
        report_start();
    }
    ordinary_outputs(t, in, out, (double)calls);  /* out6 0 at the first call: the state is fresh */
    ++calls;
}
