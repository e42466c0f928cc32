/*
 * Parses the hidden argument into process-wide state that library_side_start() hands out, so the
 * argument must be taken before that is asked.
 */
#include "side/library_side_start.h"

#include <cstdlib>
#include <cstring>

namespace {

LibrarySideStart g_start;
bool g_is_library_side = false;

}  // namespace

bool take_library_side_argument(const char* argument)
{
    const std::size_t n = std::strlen(LIBRARY_SIDE_ARGUMENT);
    // Once the first n characters match, argument[n] is readable, at worst the terminator.
    if (std::strncmp(argument, LIBRARY_SIDE_ARGUMENT, n) != 0 || argument[n] != '=') {
        return false;
    }
    g_is_library_side = true;
    char* end = nullptr;
    const unsigned long long mapping = std::strtoull(argument + n + 1, &end, 10);
    if (end != nullptr && *end == ',') {
        const unsigned long long bytes = std::strtoull(end + 1, &end, 10);
        // "=264,8192" stores both numbers; "=264,8192x" stores neither, and g_start keeps what it
        // held.
        if (*end == '\0') {
            g_start.mapping = static_cast<std::uintptr_t>(mapping);
            g_start.bytes = static_cast<std::size_t>(bytes);
        }
    }
    return true;
}

const LibrarySideStart* library_side_start()
{
    return g_is_library_side ? &g_start : nullptr;
}
