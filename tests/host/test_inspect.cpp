// simhost inspect on fixture libraries built by the tests' own CMake (the real controller.so,
// DLLs cross-built with MinGW, a C++-mangled .so) and on files that are no library at all:
// each gets its verdict and exit status. Then damaged files: every truncation and random
// byte flips of good libraries must give an answer, never a crash or a read out of bounds.
#include "inspect.h"
#include "inspect_bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Runs inspect_library on whole files and checks its exit status and the wording of its report,
// then checks the byte reader and the two advice functions directly. Status 0 means loadable, 1 a
// library that cannot be used as it is, and 2 a file that is no library, is damaged or cannot be
// read. Most file tests go through expect, which calls inspect and searches both output streams
// together; the random damage test looks only at the status. Tests about a DLL are skipped when
// INSPECT_HAVE_DLLS is false, while the mixed ones just drop their DLL part.
const fs::path fixtures = INSPECT_FIXTURE_DIR;

struct Result {
    int status;
    std::string out;
    std::string err;
};

// Passes string streams for output and errors, so that the report can be searched afterwards.
Result inspect(const fs::path& file)
{
    std::ostringstream out;
    std::ostringstream err;
    const int status = inspect_library(file.string(), out, err);
    return {status, out.str(), err.str()};
}

std::vector<unsigned char> read_file(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    // istreambuf_iterator takes raw bytes without skipping whitespace. A file that cannot be
    // opened gives an empty vector, not an error.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& file, const std::vector<unsigned char>& data)
{
    // Opening truncates an existing file, so a shorter mutant leaves no tail of the previous one.
    // The temporary stream closes here, before the file is inspected.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                static_cast<std::streamsize>(data.size()));
}

class InspectTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() /
               ("simhost_inspect_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
                std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs inspect and checks the status and that each word is in the report.
    void expect(const fs::path& file, int status, const std::vector<std::string>& words)
    {
        const Result r = inspect(file);
        EXPECT_EQ(r.status, status) << file << ":\n" << r.out << r.err;
        for (const auto& word : words) {
            // The streams are joined, so a word may come from either one.
            EXPECT_NE((r.out + r.err).find(word), std::string::npos) << file << ": no \"" << word << "\" in:\n"
                                                                     << r.out << r.err;
        }
    }

    fs::path dir_;
};

// A macro, so that the skip ends the test itself.
#define SKIP_WITHOUT_DLLS()                                                      \
    if (!INSPECT_HAVE_DLLS) {                                                    \
        GTEST_SKIP() << "i686-w64-mingw32-gcc not found: no DLL fixtures";       \
    }

TEST_F(InspectTest, RealControllerSoIsLoadable)
{
    // "exports (1)" fixes the number of exports: a second exported symbol in the controller fails
    // this test.
    expect(CONTROLLER_LIBRARY, 0,
           {"ELF 64-bit little-endian shared object, x86-64", "this simhost is one", "exports (1): simuser",
            "simuser: exported undecorated", "verdict: loadable"});
}

TEST_F(InspectTest, MangledSoIsNotLoadable)
{
    // The mangled name spells out the signature: 7 is the length of simuser, then two doubles
    // (dd), a pointer to const double (PKd) and a pointer to double (Pd).
    expect(fixtures / "mangled.so", 1,
           {"ELF 64-bit", "_Z7simuserddPKdPd", "NOT exported", "C++-mangled", "extern \"C\"", "NOT loadable"});
}

TEST_F(InspectTest, GoodDllIsLoadable)
{
    SKIP_WITHOUT_DLLS();
    expect(fixtures / "good.dll", 0,
           {"PE32 DLL, i386", "32-bit i386 Windows", "KERNEL32.dll", "exports (1): simuser", "exported undecorated",
            "verdict: loadable"});
    // expect can only show that words are present, so the absence of this warning needs a run of
    // its own.
    EXPECT_EQ(inspect(fixtures / "good.dll").out.find("bare Windows"), std::string::npos);
}

TEST_F(InspectTest, StdcallDllIsNotLoadable)
{
    SKIP_WITHOUT_DLLS();
    // The 24 is the bytes of arguments on i386: two doubles of 8 and two pointers of 4.
    expect(fixtures / "stdcall.dll", 1, {"PE32 DLL, i386", "simuser@24", "stdcall", "__cdecl", "NOT loadable"});
}

TEST_F(InspectTest, MangledDllIsNotLoadable)
{
    SKIP_WITHOUT_DLLS();
    expect(fixtures / "mangled.dll", 1, {"_Z7simuserddPKdPd", "extern \"C\"", "NOT loadable"});
}

TEST_F(InspectTest, DllNeedingLibgccIsNotLoadable)
{
    SKIP_WITHOUT_DLLS();
    // The export is right here; the imported libgcc DLL alone turns the verdict.
    expect(fixtures / "libgcc.dll", 1,
           {"simuser: exported undecorated", "libgcc_s_dw2-1.dll", "bare Windows", "-static-libgcc", "NOT loadable"});
}

TEST_F(InspectTest, FilesThatAreNoLibrary)
{
    const fs::path text = dir_ / "notes.txt";
    // The text contains the wanted function name, which must not sway the verdict.
    std::ofstream(text) << "simuser is exported here, honestly\n";
    expect(text, 2, {"not a library: a text file"});

    const fs::path empty = dir_ / "empty.so";
    // Braces are needed: with parentheses this would declare a variable named empty. Opening and
    // closing the stream creates the file with no bytes.
    std::ofstream{empty};
    expect(empty, 2, {"not a library: an empty file"});

    expect(INSPECT_OBJECT_FILE, 2, {"relocatable object", "not a library"});
    expect(dir_ / "missing.so", 2, {"missing.so", "cannot open"});
    expect(dir_, 2, {"directory"});

    // A position-independent executable has the same ELF type as a shared object, so the type
    // field alone cannot tell them apart.
    const fs::path executable = "/proc/self/exe";  // this test program
    expect(executable, 2, {"not a library"});
}

TEST_F(InspectTest, TruncatedCopiesAreDamaged)
{
    std::vector<fs::path> sources = {CONTROLLER_LIBRARY};
    if (INSPECT_HAVE_DLLS) {
        sources.push_back(fixtures / "good.dll");
    }
    for (const auto& source : sources) {
        auto data = read_file(source);
        // Half of more than 1000 bytes still holds the whole 64-byte ELF header, so the fault
        // found is a table past the end and not a short header.
        ASSERT_GT(data.size(), 1000u);
        data.resize(data.size() / 2);
        const fs::path half = dir_ / ("half_" + source.filename().string());
        write_file(half, data);
        expect(half, 2, {"not a library", "truncated or damaged", "beyond the end of the file"});
    }
}

TEST_F(InspectTest, GarbledHeadersNameTheFault)
{
    auto elf = read_file(CONTROLLER_LIBRARY);
    ASSERT_GT(elf.size(), 64u);
    for (int i = 0; i < 8; ++i) {
        // All eight bytes set make the offset 2^64 - 1, where adding a table size would wrap round
        // to a small number.
        elf[40 + i] = 0xff;  // e_shoff, 64-bit little-endian: far beyond the end
    }
    write_file(dir_ / "shoff.so", elf);
    expect(dir_ / "shoff.so", 2, {"section header table", "beyond the end of the file"});

    if (INSPECT_HAVE_DLLS) {
        auto pe = read_file(fixtures / "good.dll");
        // Gives the offset 0x7f7f7f7f, about 2.1 billion, far past the end of the file.
        pe[0x3c] = pe[0x3d] = pe[0x3e] = pe[0x3f] = 0x7f;  // pointer to the PE header
        write_file(dir_ / "lfanew.dll", pe);
        expect(dir_ / "lfanew.dll", 2, {"without a PE header"});
    }
}

// Every prefix of the first kilobytes and a spread of longer ones; then random byte flips,
// in the headers and anywhere. Any status is allowed; a crash or an ASan report is not.
TEST_F(InspectTest, DamagedFilesNeverCrash)
{
    std::vector<fs::path> sources = {CONTROLLER_LIBRARY, fixtures / "mangled.so"};
    if (INSPECT_HAVE_DLLS) {
        sources.push_back(fixtures / "good.dll");
        sources.push_back(fixtures / "libgcc.dll");
    }
    // The fixed seed repeats the same damage for the same input files, so a failure can be found
    // again from its source and round.
    std::mt19937 random(20240607);
    const fs::path mutant = dir_ / "mutant";
    std::size_t damaged = 0;
    for (const auto& source : sources) {
        const auto original = read_file(source);
        // Also keeps span above zero for the modulo below.
        ASSERT_FALSE(original.empty()) << source;
        std::vector<std::size_t> lengths;
        for (std::size_t n = 0; n < 1100 && n < original.size(); ++n) {
            lengths.push_back(n);
        }
        // Adds at most 200 longer cuts per file; for 20000 bytes the step is 101. The + 1 keeps
        // the step from being zero.
        for (std::size_t n = 1100; n < original.size(); n += original.size() / 200 + 1) {
            lengths.push_back(n);
        }
        for (std::size_t n : lengths) {
            write_file(mutant, std::vector<unsigned char>(original.begin(), original.begin() + static_cast<long>(n)));
            const Result r = inspect(mutant);
            ASSERT_TRUE(r.status >= 0 && r.status <= 2) << source << " cut to " << n;
            damaged += r.status == 2 ? 1 : 0;
        }
        for (int round = 0; round < 300; ++round) {
            auto data = original;
            // Even rounds hit only the first 1024 bytes, where the headers lie; odd rounds hit the
            // whole file.
            const std::size_t span = round % 2 == 0 ? std::min<std::size_t>(data.size(), 1024) : data.size();
            // Runs from 1 to 8. As 8 is even, header rounds get 1, 3, 5 or 7 flips and the others
            // 2, 4, 6 or 8.
            const int flips = 1 + round % 8;
            for (int i = 0; i < flips; ++i) {
                // Since C++17 the right side of an assignment is evaluated first, so the first
                // draw is the byte and the second its place. Places may repeat, so fewer bytes may
                // change than flips says.
                data[random() % span] = static_cast<unsigned char>(random());
            }
            write_file(mutant, data);
            const Result r = inspect(mutant);
            ASSERT_TRUE(r.status >= 0 && r.status <= 2) << source << " round " << round;
        }
    }
    // Guards against an inspect that accepts everything: two files of 1100 bytes or more already
    // give 2200 short prefixes. Only cuts are counted, not flips.
    EXPECT_GT(damaged, 1000u);  // the short prefixes above are all reported as damaged
}

TEST(InspectBytes, NamesAreReadToTheirEndOrCutAtTheLimit)
{
    std::vector<unsigned char> data(3 * FileBytes::MAX_NAME, 'a');
    data[10] = 0;                // "aaaaaaaaaa" at 0
    data.back() = 0;             // a name far longer than the limit at 11
    const FileBytes f(data);
    EXPECT_EQ(f.c_string(0, data.size(), "name"), std::string(10, 'a'));
    // An overlong name is no error: it comes back as its first MAX_NAME characters and "...".
    EXPECT_EQ(f.c_string(11, data.size(), "name"), std::string(FileBytes::MAX_NAME, 'a') + "...");
    EXPECT_THROW(f.c_string(11, 100, "name"), InspectDamaged);  // not terminated inside its table
    // An offset equal to the end leaves not even a terminator to read.
    EXPECT_THROW(f.c_string(data.size(), data.size(), "name"), InspectDamaged);
}

TEST(InspectAdvice, LookAlikesOfSimuser)
{
    struct Case {
        const char* name;
        const char* advice;  // a word of the advice, or nullptr for no look-alike
    };
    // In the names starting with "?", YA marks __cdecl and YG __stdcall, so the second needs both
    // faults put right. S_ in _Z7simuserddPdS_ repeats the type before it, a plain double pointer.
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
            // The message is evaluated only when the check fails, which is when advice holds a
            // value to print.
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
    // The debug mark D is not always last, as in msvcp140d_atomic_wait.dll, and letter case
    // varies. Release runtimes give only a note, as they can be installed; debug ones count as
    // missing.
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
        // Folds the optional and its fatal flag into one number: no advice is 0, advice that is
        // not fatal 1, fatal advice 2.
        const int verdict = !advice ? 0 : advice->fatal ? 2 : 1;
        EXPECT_EQ(verdict, c.verdict) << c.dll;
        if (advice) {
            EXPECT_NE(advice->problem.find(c.advice), std::string::npos) << c.dll << ": " << advice->problem;
        }
    }
}

}  // namespace
