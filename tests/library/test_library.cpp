// The built controller.so, loaded the way a host loads it: dlopen, dlsym("simuser").
#include <dlfcn.h>

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "simuser.h"

namespace {

using Simuser = simuser_function*;
using Outputs = std::array<double, 8>;

constexpr const char* library_path = CONTROLLER_LIBRARY;

// Owns one dlopen reference, given back by the destructor. Copying is deleted because a copy would
// close the same handle a second time.
struct Loaded {
    void* handle = nullptr;
    Simuser simuser = nullptr;

    Loaded() : handle(dlopen(library_path, RTLD_NOW | RTLD_LOCAL))
    {
        if (handle) simuser = reinterpret_cast<Simuser>(dlsym(handle, "simuser"));
    }
    ~Loaded() { if (handle) dlclose(handle); }
    Loaded(const Loaded&) = delete;
    Loaded& operator=(const Loaded&) = delete;

    // Needs a non-null simuser. The outputs start at zero, so an element the library leaves
    // unwritten compares as 0 rather than as stack garbage.
    Outputs call(double time, double dt, double reference, double measured, double fcpu) const
    {
        double in[SIMUSER_INPUTS] = {reference, measured, fcpu};
        Outputs out{};
        simuser(time, dt, in, out.data());
        return out;
    }
};

// RTLD_NOLOAD makes dlopen return null instead of mapping a library that is not resident.
bool is_loaded() { return dlopen(library_path, RTLD_NOW | RTLD_NOLOAD) != nullptr; }

// Calls 1..n with reference 1, measured 0.5, Ncont 8.
std::vector<Outputs> run(const Loaded& lib, int n)
{
    std::vector<Outputs> out;
    for (int k = 0; k < n; ++k) out.push_back(lib.call(k * 6.24e-4, 6.24e-4, 1.0, 0.5, 1e6));
    return out;
}

TEST(Library, LoadsAndFindsSimuser)
{
    Loaded lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    ASSERT_NE(lib.simuser, nullptr);
    // Nothing but simuser is visible: the state and the units stay private.
    for (const char* hidden : {"contador", "FLAG_muestreo", "uk", "timing_update", "_Z13timing_updatedPKd", "pwm_count"}) {
        EXPECT_EQ(dlsym(lib.handle, hidden), nullptr) << hidden;
    }
}

TEST(Library, FirstCallAfterLoad)
{
    // The expected values hold only for the very first call, so a library still mapped from an
    // earlier test would spoil them.
    ASSERT_FALSE(is_loaded());
    Loaded lib;
    const Outputs out = lib.call(0.0, 6.24e-4, 3.0, 1.0, 1e6);
    // The error is 3 - 1 = 2 with no earlier error to subtract, so element 2 is 10.653 * 2 =
    // 21.306 and element 7 is twice that.
    EXPECT_EQ(out, (Outputs{0.0, 0.0, 10.653 * 2.0, 3.0, 1.0, 2.0, 1.0, 2.0 * (10.653 * 2.0)}));
}

TEST(Library, UnloadingReallyUnloadsAndReloadingRestoresTheInitialState)
{
    std::vector<Outputs> first, second;
    {
        Loaded lib;
        first = run(lib, 13);  // stop mid-period, with samples held and registers loaded
    }
    EXPECT_FALSE(is_loaded()) << "dlclose left the library mapped: its state would survive";
    {
        Loaded lib;
        // Thirteen calls count 1 2 3 4 3 2 1 0 1 2 3 4 3; surviving state would make this run
        // start at 2 instead of 1.
        second = run(lib, 13);
    }
    EXPECT_EQ(first, second);
}

TEST(Library, TwoHandlesShareOneController)
{
    Loaded a;
    Loaded b;
    // Opening the same path again yields the mapping already present, hence one function address
    // and one set of static variables.
    ASSERT_EQ(a.simuser, b.simuser);
    std::vector<Outputs> alternating;
    for (int k = 0; k < 20; ++k) alternating.push_back((k % 2 ? b : a).call(0.0, 6.24e-4, 1.0, 0.5, 1e6));
    // Twenty calls in all reach the third top (counter 4); ten per controller would give 2.
    EXPECT_EQ(alternating.back()[6], 4.0) << "the counter advanced once per call through either handle";
}

TEST(Library, TimeHasNoEffect)
{
    std::vector<Outputs> forward, backward;
    {
        Loaded lib;
        for (int k = 0; k < 30; ++k) forward.push_back(lib.call(k * 1e-3, 6.24e-4, std::cos(k), 0.1 * k, 1e6));
    }
    {
        Loaded lib;
        // Time is NaN at k = 0, 3, 6 and so on, otherwise negative and falling; the other
        // arguments match the forward run. A NaN reaching an output would fail the comparison,
        // since NaN never equals itself.
        for (int k = 0; k < 30; ++k) backward.push_back(lib.call(k % 3 ? -k * 7.0 : NAN, 6.24e-4, std::cos(k), 0.1 * k, 1e6));
    }
    EXPECT_EQ(forward, backward);
}

}  // namespace
