// Fuzz target over the built controller library, loaded as a host loads it: dlopen, then
// simuser through dlsym. Each input is a sequence of calls, run against the reference
// controller and checked output by output. Then the library is unloaded (and must really
// be gone from the process), loaded again, and the same sequence must behave as on a fresh
// load: the first call's outputs come from that call alone, and every later one matches a
// fresh reference controller.
//
// The library is the one this build tree makes; CONTROLLER_LIBRARY in the environment
// names another (for example the g++ Release build in build/).
#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "call_script.h"
#include "check.h"
#include "reference_controller.h"

#include "simuser.h"

namespace {

using Simuser = simuser_function*;

const char* library_path()
{
    const char* from_env = std::getenv("CONTROLLER_LIBRARY");
    return from_env && *from_env ? from_env : CONTROLLER_LIBRARY_DEFAULT;
}

struct Library {
    void* handle;
    Simuser simuser;
};

Library load()
{
    void* handle = dlopen(library_path(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "cannot load %s: %s\n", library_path(), dlerror());
        std::abort();
    }
    auto* simuser = reinterpret_cast<Simuser>(dlsym(handle, "simuser"));
    if (!simuser) {
        std::fprintf(stderr, "%s has no simuser: %s\n", library_path(), dlerror());
        std::abort();
    }
    return {handle, simuser};
}

// Unloads the library and makes sure it left the process, taking its state with it.
void unload(Library& lib)
{
    if (dlclose(lib.handle) != 0) {
        std::fprintf(stderr, "dlclose of %s failed: %s\n", library_path(), dlerror());
        std::abort();
    }
    if (void* still = dlopen(library_path(), RTLD_NOW | RTLD_NOLOAD)) {
        dlclose(still);
        std::fprintf(stderr, "%s is still mapped after dlclose: its state would survive a reload\n", library_path());
        std::abort();
    }
}

// The first call after a load, worked out from that call's inputs alone.
void check_first_call(const fuzz::Call& call, const double* out)
{
    const double ncont_quotient = (4992.0 / call.in[2]) / call.dt;
    const std::int32_t ncont = reference::truncate_to_int32(ncont_quotient);
    const double evk = call.in[0] - call.in[1];
    const double uk = 10.653 * evk;  // no previous error yet
    const double uc = static_cast<double>(reference::divide_toward_zero(ncont, 4)) * uk;
    const double expected[8] = {0.0, 0.0, uk, call.in[0], call.in[1], evk, 1.0, uc};
    for (int i = 0; i < 8; ++i) {
        if (fuzz::bits_of(out[i]) != fuzz::bits_of(expected[i])) {
            fuzz::describe_call(call);
            std::fprintf(stderr, "  output %d: got %a, expected %a\n", i, out[i], expected[i]);
            fuzz::fail(1, "the first call after reloading does not behave as on a fresh load");
        }
    }
}

// Runs the input's calls through a freshly loaded simuser against a fresh reference controller.
void run(const std::uint8_t* data, std::size_t size, Simuser simuser)
{
    fuzz::CallScript script(data, size);  // a chosen start counter cannot be set through the library
    reference::Controller model;
    const auto in = std::make_unique<double[]>(3);
    const auto out = std::make_unique<double[]>(8);
    long n = 0;
    fuzz::Call call;
    while (script.next(call)) {
        for (int r = 0; r < call.repeat && n < fuzz::max_calls_per_input; ++r) {
            ++n;
            for (int i = 0; i < 3; ++i) in[i] = call.in[i];
            for (int i = 0; i < 8; ++i) out[i] = -12345.678;
            simuser(call.time, call.dt, in.get(), out.get());
            if (n == 1) check_first_call(call, out.get());
            fuzz::check_outputs(n, call, out.get(), model.step(call.dt, call.in));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Library lib = load();
    std::fprintf(stderr, "fuzzing simuser of %s\n", library_path());
    unload(lib);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Library lib = load();
    run(data, size, lib.simuser);
    unload(lib);

    lib = load();
    run(data, size, lib.simuser);
    unload(lib);
    return 0;
}
