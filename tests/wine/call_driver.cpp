// Loads a simuser library the way a host does and drives it through fixed call sequences,
// printing every output of every call as the bit pattern of the double. Built natively and
// for 32-bit Windows from this one source, so that the two runs can be compared bit for bit:
//
//   call_driver LIBRARY            all sequences
//   call_driver LIBRARY NAME...    only the named ones
//
// Every input is made with integer arithmetic or exactly rounded double operations, so both
// builds feed the library the very same bits.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "simuser.h"

namespace {

using Simuser = simuser_function*;

// ---- loading ----------------------------------------------------------------------------

struct Library {
#ifdef _WIN32
    HMODULE handle = nullptr;
#else
    void* handle = nullptr;
#endif
    Simuser simuser = nullptr;
};

Library load(const char* path)
{
    Library lib;
#ifdef _WIN32
    lib.handle = LoadLibraryA(path);
    if (lib.handle) lib.simuser = reinterpret_cast<Simuser>(reinterpret_cast<void*>(GetProcAddress(lib.handle, "simuser")));
#else
    lib.handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (lib.handle) lib.simuser = reinterpret_cast<Simuser>(dlsym(lib.handle, "simuser"));
#endif
    if (!lib.handle || !lib.simuser) {
        std::fprintf(stderr, "call_driver: cannot load simuser from %s\n", path);
        std::exit(2);
    }
    return lib;
}

void unload(Library& lib)
{
#ifdef _WIN32
    FreeLibrary(lib.handle);
#else
    dlclose(lib.handle);
#endif
    lib = Library{};
}

// ---- inputs -------------------------------------------------------------------------------

std::uint64_t rng_state = 0x9E3779B97F4A7C15u;

std::uint64_t next_random()
{
    std::uint64_t z = (rng_state += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

double from_bits(std::uint64_t bits)
{
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// Uniform in [lo, hi): exact integer-to-double conversion, then correctly rounded operations.
double uniform(double lo, double hi)
{
    return lo + (hi - lo) * (static_cast<double>(next_random() >> 11) * 0x1p-53);
}

const double inf = from_bits(0x7FF0000000000000u);
const double nan = from_bits(0x7FF8000000000000u);

const double special_values[] = {
    0.0, -0.0, 1.0, -1.0, 0.5, inf, -inf, nan, -nan, from_bits(0x7FF4000000000001u),
    from_bits(1), -from_bits(1), 1e300, -1e300, 2147483647.0, 2147483648.0, -2147483649.0,
    4.9e-324, 2.2250738585072014e-308,
};
const double clocks[] = {1e6, 8e6, 4e7, 150e6, 60e6, 0.0, -1e6, inf, nan, 1e300, 4.9e-324};
const double steps[] = {6.24e-4, 1e-4, 6.24e-6, 1e-9, 1.664e-7, 0.0, -1e-6, inf, nan, 1e-300, 1.0};

template <std::size_t N>
double pick(const double (&table)[N]) { return table[next_random() % N]; }

double any_value()
{
    switch (next_random() % 8) {
    case 0: return pick(special_values);
    case 1: return from_bits(next_random());
    default: return uniform(-20.0, 20.0);
    }
}

// ---- output -------------------------------------------------------------------------------

std::string out_buffer;

void print_call(const char* sequence, long index, const double out[8])
{
    char line[256];
    int n = std::snprintf(line, sizeof line, "%s %ld", sequence, index);
    out_buffer.append(line, static_cast<std::size_t>(n));
    for (int i = 0; i < 8; ++i) {
        std::uint64_t bits;
        std::memcpy(&bits, &out[i], sizeof bits);
        char hex[18];
        hex[0] = ' ';
        for (int d = 0; d < 16; ++d) hex[1 + d] = "0123456789abcdef"[(bits >> (60 - 4 * d)) & 0xF];
        out_buffer.append(hex, 17);
    }
    out_buffer.push_back('\n');
    if (out_buffer.size() > (1u << 20)) {
        std::fwrite(out_buffer.data(), 1, out_buffer.size(), stdout);
        out_buffer.clear();
    }
}

void call(Library& lib, const char* sequence, long index, double time, double dt, double r, double m, double f)
{
    double in[SIMUSER_INPUTS] = {r, m, f};
    double out[8];
    lib.simuser(time, dt, in, out);
    print_call(sequence, index, out);
}

// ---- sequences ----------------------------------------------------------------------------

// Reference 1.0, measured 0.5, Ncont 8.
void worked(Library& lib)
{
    for (long k = 0; k < 64; ++k) call(lib, "worked", k, static_cast<double>(k) * 6.24e-4, 6.24e-4, 1.0, 0.5, 1e6);
}

// A first-order plant in closed loop with the outputs, 200 calls per sampling period.
void closed_loop(Library& lib)
{
    double current = 0.0;
    for (long k = 0; k < 20000; ++k) {
        double in[SIMUSER_INPUTS] = {k < 8000 ? 5.0 : 12.0, 0.1 * current, 150e6};
        double out[8];
        lib.simuser(static_cast<double>(k) * 1.664e-7, 1.664e-7, in, out);
        print_call("closed", k, out);
        current = 0.99983 * current + 0.0079 * (out[0] - out[1]) * 48.0;
    }
}

// Any values, with the clock and the time step changing now and then.
void random_calls(Library& lib)
{
    double f = 1e6, dt = 6.24e-4;
    for (long k = 0; k < 30000; ++k) {
        if (next_random() % 500 == 0) f = pick(clocks);
        if (next_random() % 500 == 0) dt = pick(steps);
        if (next_random() % 2000 == 0) { f = uniform(1e5, 2e8); dt = uniform(1e-9, 1e-3); }
        call(lib, "random", k, any_value(), dt, any_value(), any_value(), f);
    }
}

// Timing that makes no sense: zero, negative, infinite and NaN clocks and steps.
void special_timing(Library& lib)
{
    long k = 0;
    for (double f : clocks) {
        for (double dt : steps) {
            for (int i = 0; i < 12; ++i) call(lib, "special", k++, 0.0, dt, pick(special_values), pick(special_values), f);
        }
    }
}

// Unload and load again: every load starts from the initial state.
void reload(Library& lib, const char* path)
{
    for (int round = 0; round < 3; ++round) {
        for (long k = 0; k < 20; ++k) call(lib, "reload", round * 100 + k, 0.0, 6.24e-4, 1.0 + round, 0.25, 1e6);
        unload(lib);
        lib = load(path);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: call_driver LIBRARY [worked|closed|random|special|reload]...\n");
        return 2;
    }
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    const char* path = argv[1];
    std::vector<std::string> wanted(argv + 2, argv + argc);
    auto selected = [&](const char* name) {
        if (wanted.empty()) return true;
        for (const std::string& w : wanted) if (w == name) return true;
        return false;
    };
    Library lib = load(path);
    if (selected("worked")) worked(lib);
    if (selected("closed")) closed_loop(lib);
    if (selected("random")) random_calls(lib);
    if (selected("special")) special_timing(lib);
    if (selected("reload")) reload(lib, path);
    unload(lib);
    std::fwrite(out_buffer.data(), 1, out_buffer.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
