// Libraries that write into the memory their process shares with simhost: at call
// FORGE_STEP they overwrite the ring's counters or state (side/step_ring.h), which
// simhost must not believe. The shared block is the process's one shared anonymous mapping
// ("/dev/zero (deleted)" in /proc/self/maps), with the ring's channel at its start.
#include "ordinary_outputs.h"
#include "side/side_channel.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#define FORGE_COUNTERS 1        // published and written 2^61, then stuck in the call
#define FORGE_FINISHED 2        // every planned step published and finished, then exit(0)
#define FORGE_FINISHED_EARLY 3  // finished with the true count, then exit(0)
#define FORGE_REMAP 4           // memory of its own in the block's place, then on as before
#define FORGE_STATE 5           // a state the library side never writes, then stuck in the call
#define FORGE_ZERO 6            // the whole block zeroed, then on as before

namespace {

long calls = 0;

unsigned long shared_end = 0;

SideChannel* shared_channel()
{
    FILE* maps = std::fopen("/proc/self/maps", "r");
    char line[512];
    unsigned long start = 0;
    while (maps != nullptr && std::fgets(line, sizeof line, maps) != nullptr) {
        if (std::strstr(line, "/dev/zero") != nullptr && std::sscanf(line, "%lx-%lx", &start, &shared_end) == 2) {
            break;
        }
    }
    if (maps != nullptr) {
        std::fclose(maps);
    }
    return reinterpret_cast<SideChannel*>(start);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void simuser(double t, double, const double* in, double* out)
{
    const long k = calls++;
    ordinary_outputs(t, in, out, static_cast<double>(k % 100));
    if (k != FORGE_STEP) {
        return;
    }
    SideChannel* channel = shared_channel();
    if (channel == nullptr) {
        _exit(99);
    }
#if FORGE_KIND == FORGE_COUNTERS
    channel->written.store(std::int64_t{1} << 61);
    channel->published.store(std::int64_t{1} << 61);
    for (;;) {
        pause();
    }
#elif FORGE_KIND == FORGE_FINISHED
    channel->written.store(FORGE_PLANNED);
    channel->published.store(FORGE_PLANNED);
    channel->state.store(SideChannel::finished);
    _exit(0);
#elif FORGE_KIND == FORGE_FINISHED_EARLY
    channel->published.store(k);
    channel->state.store(SideChannel::finished);
    _exit(0);
#elif FORGE_KIND == FORGE_REMAP
    const unsigned long start = reinterpret_cast<unsigned long>(channel);
    if (mmap(channel, shared_end - start, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) ==
        MAP_FAILED) {
        _exit(98);
    }
#elif FORGE_KIND == FORGE_ZERO
    std::memset(static_cast<void*>(channel), 0, shared_end - reinterpret_cast<unsigned long>(channel));
#elif FORGE_KIND == FORGE_STATE
    channel->state.store(77);
    for (;;) {
        pause();
    }
#endif
}
