// One read-write page of the process's static storage between two stretches that nothing may
// read or write, for the vectors simuser gets (run/call_guards.h): a write that runs off
// either end of the page traps at the instruction that makes it, and the page holds
// nothing of simhost's. On Linux the page is static (.bss), so that its address is a
// constant of the process, and each stretch is 64 KiB (sixteen pages of 4 KiB); on Windows
// the three pages come from VirtualAlloc, the outer two PAGE_NOACCESS. Either way they are made once, and every run of the process uses them in
// turn.
#pragma once

#include <cstddef>

struct GuardPages {
    double* words = nullptr;    // the read-write page, `count` doubles
    std::size_t count = 0;
    const char* before = nullptr;  // the inaccessible stretch before it, `bytes` long (64 KiB on Linux, a page on Windows)
    const char* after = nullptr;   // and the one after it
    std::size_t bytes = 0;

    // Is address in one of the two inaccessible pages?
    bool in_before(const void* address) const { return inside(address, before); }
    bool in_after(const void* address) const { return inside(address, after); }

private:
    bool inside(const void* address, const char* page) const
    {
        const char* a = static_cast<const char*>(address);
        return page != nullptr && a >= page && a < page + bytes;
    }
};

// The page and its guards, made inaccessible on the first call; words is nullptr where
// the system refuses (then the caller guards the vectors with guard words only).
const GuardPages& guard_pages();

// What the vectors on the page are now (run/call_guards.h sets it), for a report of a write
// that trapped: in[0] at words, out[0] at words + count - outputs.
struct GuardedVectorsOnPage {
    const double* in = nullptr;
    int inputs = 0;
    const double* out = nullptr;
    int outputs = 0;
};
extern GuardedVectorsOnPage guarded_vectors_on_page;

// Called at every sweep of the page (every few thousand calls): where the library side
// watches that its trap is still the process's handler (side/guard_trap.h); nothing else.
extern void (*guard_pages_watch)();
