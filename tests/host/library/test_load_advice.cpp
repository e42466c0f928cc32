// The advice inspect gives, and the bounds-checked reading of a library's bytes: names read
// to their end or cut at the limit, look-alikes of simuser, and the runtime DLLs a bare
// Windows lacks.
#include "library/file_bytes.h"
#include "library/load_advice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(InspectBytes, NamesAreReadToTheirEndOrCutAtTheLimit)
{
    std::vector<unsigned char> data(3 * FileBytes::MAX_NAME, 'a');
    data[10] = 0;                // "aaaaaaaaaa" at 0
    data.back() = 0;             // a name far longer than the limit at 11
    const FileBytes f(data);
    EXPECT_EQ(f.c_string(0, data.size(), "name"), std::string(10, 'a'));
    EXPECT_EQ(f.c_string(11, data.size(), "name"), std::string(FileBytes::MAX_NAME, 'a') + "...");
    EXPECT_THROW(f.c_string(11, 100, "name"), InspectDamaged);  // not terminated inside its table
    EXPECT_THROW(f.c_string(data.size(), data.size(), "name"), InspectDamaged);
}

TEST(InspectAdvice, LookAlikesOfSimuser)
{
    struct Case {
        const char* name;
        const char* advice;  // a word of the advice, or nullptr for no look-alike
    };
    const Case cases[] = {
        {"simuser", nullptr},
        {"simulate", nullptr},
        {"DllMain", nullptr},
        {"_simuser", "leading underscore"},
        {"simuser@24", "__cdecl"},
        {"_simuser@24", "stdcall"},
        {"simuser@16", "not the 24"},
        {"@simuser@24", "fastcall"},
        {"_Z7simuserddPdS_", "extern \"C\""},
        {"_ZN3ctl7simuserEddPKdPd", "extern \"C\""},
        {"_Z7simuserddPKdPd@24", "also stdcall"},
        {"?simuser@@YAXNNPBNPAN@Z", "extern \"C\""},
        {"?simuser@@YGXNNPBNPAN@Z", "__cdecl instead of __stdcall"},
        {"SimUser", "lower case"},
        {"simuser_", "exactly simuser"},
        {"simuser@", "exactly simuser"},
        {"simuser@2x", "exactly simuser"},
    };
    for (const auto& c : cases) {
        const auto advice = simuser_lookalike_advice(c.name);
        if (c.advice == nullptr) {
            EXPECT_FALSE(advice.has_value()) << c.name << ": " << *advice;
        } else {
            ASSERT_TRUE(advice.has_value()) << c.name;
            EXPECT_NE(advice->find(c.advice), std::string::npos) << c.name << ": " << *advice;
        }
    }
}

TEST(InspectAdvice, RuntimeDllsABareWindowsLacks)
{
    struct Case {
        const char* dll;
        int verdict;         // 0 part of Windows, 1 note only, 2 missing
        const char* advice;  // a word of the advice
    };
    const Case cases[] = {
        {"KERNEL32.dll", 0, ""},
        {"msvcrt.dll", 0, ""},
        {"USER32.dll", 0, ""},
        {"libgcc_s_dw2-1.dll", 2, "-static-libgcc"},
        {"libgcc_s_seh-1.dll", 2, "-static-libgcc"},
        {"libstdc++-6.dll", 2, "-static-libstdc++"},
        {"libwinpthread-1.dll", 2, "-static"},
        {"MSVCP140D.dll", 2, "Release"},
        {"VCRUNTIME140D.dll", 2, "Release"},
        {"vcruntime140_1d.dll", 2, "Release"},
        {"msvcp140d_atomic_wait.dll", 2, "Release"},
        {"vcruntime140_1.dll", 1, "Redistributable"},
        {"msvcr120d.dll", 2, "debug"},
        {"ucrtbased.dll", 2, "debug"},
        {"VCRUNTIME140.dll", 1, "Redistributable"},
        {"MSVCP140.dll", 1, "Redistributable"},
    };
    for (const auto& c : cases) {
        const auto advice = runtime_dll_advice(c.dll);
        const int verdict = !advice ? 0 : advice->fatal ? 2 : 1;
        EXPECT_EQ(verdict, c.verdict) << c.dll;
        if (advice) {
            EXPECT_NE(advice->problem.find(c.advice), std::string::npos) << c.dll << ": " << advice->problem;
        }
    }
}

}  // namespace
