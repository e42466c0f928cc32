// The library side's process: where a controller library is loaded and called, apart from
// the host side that records its steps into files, so that a library that crashes, hangs or
// ends its process cannot take the run's files with it.
//   - POSIX (side_posix.cpp): a child process forked for the run, in a process group of its
//     own, with the host as the subreaper of whatever it starts. The library is loaded only
//     there, so the host process never maps it; a crash, an abort or a trap kills the child
//     alone, and waitpid says which signal.
//   - Windows (side_win32.cpp): simhost.exe started again by itself with a hidden argument
//     (side/library_side_start.h), in a job object that ends everything it starts. The child
//     goes the same way as its parent up to start(), where it runs the library side on the
//     block it was handed and ends; a fatal exception or abort() ends it with the
//     exception's code as its exit status.
// On both, the library side's stdout is simhost's stderr: what a library prints never mixes
// with simhost's own output on stdout.
// Both sides share one block of memory (mapped shared before the fork on POSIX, a mapping
// the child inherits on Windows), which side/step_ring.h lays out.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

// How the process of the library side ended, as the system said.
struct ProcessEnd {
    enum Kind {
        exited,     // returned or called exit(): number is the exit status
        signalled,  // POSIX: killed by a signal, number is the signal
        exception,  // Windows: a fatal exception (or abort()), number is its code (the exit status)
        killed,     // ended by the host side (deadline or interrupt)
        lost,       // the host lost track of it: number is the errno
    };
    Kind kind = exited;
    long long number = 0;
};

// The code a Windows library side ends with when the library calls abort().
inline constexpr unsigned long ABORT_EXCEPTION_CODE = 0xE0000003ul;

// "signal SIGSEGV (segmentation fault)", "exit status 5", "exception 0xc0000005 (access
// violation)".
std::string describe(const ProcessEnd& end);

// "SIGSEGV (segmentation fault)" and the like.
std::string describe_signal(int signal);

// The library side's process, and the memory it shares with the host side.
class SideProcess {
public:
    explicit SideProcess(std::size_t shared_bytes);  // zeroed; throws std::runtime_error
    ~SideProcess();                                   // kills a library side still running
    SideProcess(const SideProcess&) = delete;
    SideProcess& operator=(const SideProcess&) = delete;

    void* shared() const { return shared_; }

    // Runs body(context) on the library side; its return value is the side's exit status.
    // body must not let an exception out. Throws std::runtime_error if the side cannot
    // start. In a Windows library side process it runs body here and never returns.
    void start(int (*body)(void*), void* context);

    // Has the library side ended? Fills end (without blocking) when it has.
    bool poll(ProcessEnd& end);
    // Ends the library side now and waits for it.
    void kill_and_wait(ProcessEnd& end);
    // Waits until the library side ends, at most seconds (or until a signal comes): a host
    // side with nothing to do meanwhile wakes as it ends, not at its next look. poll() says
    // how it ended.
    void wait_for_end(double seconds) const;
    // Does the running library side still share the block, all of it, with this process
    // (a library can unmap it or put memory of its own in its place)? True when it cannot be
    // told (the side has ended, or a system without a way to look).
    bool still_shares() const;

private:
    void* shared_ = nullptr;
    std::size_t bytes_ = 0;
    bool running_ = false;
    bool ended_ = false;
    ProcessEnd ending_;  // once ended
#ifdef _WIN32
    void* mapping_ = nullptr;  // the file mapping of the shared block
    void* process_ = nullptr;
    void* job_ = nullptr;      // holds the child and everything it starts
    std::string scratch_;      // the child's temporary folder
#else
    long pid_ = 0;
    int pidfd_ = -1;       // reads once the child has ended; -1 on a system without pidfds
    std::string scratch_;  // the child's temporary folder
    bool scratch_lent_ = false;  // lend_folder_to_next_side's: its maker removes it
#endif
};

// Removes what killed simhosts' library sides left in the temporary folder (os/stale_files.h),
// once a process: a sweep's template process looks for every case it forks. POSIX only.
void remove_stale_side_folders();

// The library side's temporary folder for the next start() in this process, made ahead by a
// sweep's template process for a case it forks: start() takes it (once) instead of making
// one, and the side leaves it for its maker to remove once the case has ended. POSIX only.
void lend_folder_to_next_side(const std::string& folder);

// A short pause while waiting on the other side; round counts the waits since the last
// progress, so that a long wait sleeps instead of spinning.
void wait_a_little(unsigned round);

// Seconds on a steady clock.
double steady_seconds();
