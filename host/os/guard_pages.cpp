#include "os/guard_pages.h"

#include <cstdlib>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

GuardedVectorsOnPage guarded_vectors_on_page;
void (*guard_pages_watch)() = nullptr;

namespace {

#if defined(_WIN32)
// Three pages of their own from VirtualAlloc, made once and kept for the process: a PE
// image's static storage is laid out by the linker, which aligns an object to no more than
// 8 KiB, and a page of it may hold the image's other data.
unsigned char* three_pages(std::size_t bytes)
{
    return static_cast<unsigned char*>(VirtualAlloc(nullptr, 3 * bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
}
#else
// Room for three pages of up to 64 KiB, aligned so that each lies on a page of its own. The
// read-write page is the one at LARGEST_PAGE; the 64 KiB on either side of it (of 4 KiB
// pages, sixteen) are all made inaccessible, so that a write far past either end traps too
// instead of landing unseen in the room left over, or past it in simhost's own data.
constexpr std::size_t LARGEST_PAGE = 65536;
alignas(LARGEST_PAGE) unsigned char region[3 * LARGEST_PAGE];
#endif

std::size_t page_bytes()
{
#if defined(_WIN32)
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
#else
    const long n = sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
#endif
}

bool make_inaccessible(void* page, std::size_t bytes)
{
#if defined(_WIN32)
    DWORD old = 0;
    return VirtualProtect(page, bytes, PAGE_NOACCESS, &old) != 0;
#else
    return mprotect(page, bytes, PROT_NONE) == 0;
#endif
}

#if defined(__SANITIZE_ADDRESS__) && !defined(_WIN32)
// The leak checker reads the whole of the static storage when the process exits, the guard
// pages included: they are made readable again first (registered after the sanitizer's own
// handler, this one runs before it).
void readable_again()
{
    unsigned char* page = region + LARGEST_PAGE;
    const std::size_t bytes = page_bytes();
    mprotect(page - LARGEST_PAGE, LARGEST_PAGE, PROT_READ | PROT_WRITE);
    mprotect(page + bytes, LARGEST_PAGE, PROT_READ | PROT_WRITE);
}
#endif

GuardPages make_guard_pages()
{
    GuardPages g;
    const std::size_t bytes = page_bytes();
#if defined(_WIN32)
    unsigned char* const block = bytes == 0 ? nullptr : three_pages(bytes);
    if (block == nullptr) {
        return g;
    }
    unsigned char* page = block + bytes;
    const std::size_t guard = bytes;  // the inaccessible stretch on either side of the page
#else
    if (bytes == 0 || bytes > LARGEST_PAGE || LARGEST_PAGE % bytes != 0) {
        return g;
    }
    unsigned char* page = region + LARGEST_PAGE;
    const std::size_t guard = LARGEST_PAGE;
#endif
    if (!make_inaccessible(page - guard, guard) || !make_inaccessible(page + bytes, guard)) {
        return g;
    }
#if defined(__SANITIZE_ADDRESS__) && !defined(_WIN32)
    std::atexit(readable_again);
#endif
    g.words = reinterpret_cast<double*>(page);
    g.count = bytes / sizeof(double);
    g.before = reinterpret_cast<const char*>(page - guard);
    g.after = reinterpret_cast<const char*>(page + bytes);
    g.bytes = guard;
    return g;
}

}  // namespace

const GuardPages& guard_pages()
{
    static const GuardPages pages = make_guard_pages();
    return pages;
}
