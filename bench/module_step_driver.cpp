// Runs a simuser library in the benchmarks' closed loop (the demo problem of host_bench's
// Floor: 48 V H-bridge into 1 ohm and 1 mH, 150 MHz clock, 200 steps per sampling period, a
// reference step at 1 ms) for a number of steps, and prints a digest of every output, so
// that two libraries can be checked for the same outputs bit for bit. Under callgrind with
// --toggle-collect=simuser it gives the instructions of the library's calls alone.
//
//   module_step_driver LIBRARY STEPS
#include "library/simuser_library.h"
#include "run/plant.h"
#include "sampling_period.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: module_step_driver LIBRARY STEPS\n");
        return 2;
    }
    const long long steps = std::strtoll(argv[2], nullptr, 10);
    try {
        const SimuserLibrary library{argv[1]};
        simuser_function* const simuser = library.simuser();
        constexpr double FCPU = 150e6;
        const double dt = sampling_period(FCPU) / 200;
        const PlantSettings settings;
        const double sensor_gain = 0.1;
        RlPlant plant = make_rl_plant(settings, dt);
        double out[SIMUSER_OUTPUTS] = {};
        std::uint64_t digest = 0xcbf29ce484222325ull;
        for (long long k = 0; k < steps; ++k) {
            const double t = static_cast<double>(k) * dt;
            double in[SIMUSER_INPUTS] = {t < 1e-3 ? 0.0 : 1.0, sensor_gain * plant.current(), FCPU};
            simuser(t, dt, in, out);
            for (const double v : out) {
                std::uint64_t bits = 0;
                std::memcpy(&bits, &v, sizeof bits);
                digest = (digest ^ bits) * 0x100000001b3ull;
            }
            plant.advance(48.0 * (out[0] - out[1]));
        }
        std::printf("%016llx\n", static_cast<unsigned long long>(digest));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "module_step_driver: %s: %s\n", argv[1], e.what());
        return 1;
    }
    return 0;
}
