// simhost inspect on fixture libraries built by the tests' own CMake (the real controller.so,
// DLLs cross-built with MinGW, a C++-mangled .so) and on files that are no library at all:
// each gets its verdict and exit status. Then damaged files: every truncation and random
// byte flips of good libraries must give an answer, never a crash or a read out of bounds.
#include "commands/inspect_command.h"
#include "library/library_file.h"

#include "host_test.h"
#include "simhost_program.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

const fs::path fixtures = INSPECT_FIXTURE_DIR;

struct Result {
    int status;
    std::string out;
    std::string err;
};

Result inspect(const fs::path& file)
{
    std::ostringstream out;
    std::ostringstream err;
    const int status = inspect_library(file.string(), out, err);
    return {status, out.str(), err.str()};
}

std::vector<unsigned char> read_bytes(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& file, const std::vector<unsigned char>& data)
{
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                static_cast<std::streamsize>(data.size()));
}

class InspectTest : public TempDirTest {
protected:
    // Runs inspect and checks the status and that each word is in the report.
    void expect(const fs::path& file, int status, const std::vector<std::string>& words)
    {
        const Result r = inspect(file);
        EXPECT_EQ(r.status, status) << file << ":\n" << r.out << r.err;
        for (const auto& word : words) {
            EXPECT_NE((r.out + r.err).find(word), std::string::npos) << file << ": no \"" << word << "\" in:\n"
                                                                     << r.out << r.err;
        }
    }
};

// A macro, so that the skip ends the test itself.
#define SKIP_WITHOUT_DLLS()                                                      \
    if (!INSPECT_HAVE_DLLS) {                                                    \
        GTEST_SKIP() << "i686-w64-mingw32-gcc not found: no DLL fixtures";       \
    }

// The verdict on each fixture library: status, words the report must hold and words it must not.
struct Verdict {
    const char* name;
    const char* file;  // in the fixture folder; "controller" for the real controller.so
    bool dll;          // a MinGW fixture, skipped without the cross compiler
    int status;
    std::vector<std::string> words;
    std::vector<std::string> absent;
};

class InspectVerdicts : public InspectTest, public ::testing::WithParamInterface<Verdict> {};

TEST_P(InspectVerdicts, StatusAndReport)
{
    const Verdict& v = GetParam();
    if (v.dll) {
        SKIP_WITHOUT_DLLS();
    }
    const fs::path file = std::string(v.file) == "controller" ? fs::path(CONTROLLER_LIBRARY) : fixtures / v.file;
    expect(file, v.status, v.words);
    const std::string report = inspect(file).out;
    for (const auto& word : v.absent) {
        EXPECT_EQ(report.find(word), std::string::npos) << word << " in:\n" << report;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, InspectVerdicts,
    ::testing::Values(
        Verdict{"controller_so", "controller", false, 0,
                {"ELF 64-bit little-endian shared object, x86-64", "this simhost is one", "exports (1): simuser",
                 "simuser: exported undecorated", "verdict: loadable"},
                {}},
        Verdict{"mangled_so", "mangled.so", false, 1,
                {"ELF 64-bit", "_Z7simuserddPKdPd", "NOT exported", "C++-mangled", "extern \"C\"", "NOT loadable"},
                {}},
        Verdict{"good_dll", "good.dll", true, 0,
                {"PE32 DLL, i386", "32-bit i386 Windows", "KERNEL32.dll", "exports (1): simuser", "exported undecorated",
                 "verdict: loadable"},
                {"bare Windows"}},
        Verdict{"stdcall_dll", "stdcall.dll", true, 1, {"PE32 DLL, i386", "simuser@24", "stdcall", "__cdecl", "NOT loadable"}, {}},
        Verdict{"mangled_dll", "mangled.dll", true, 1, {"_Z7simuserddPKdPd", "extern \"C\"", "NOT loadable"}, {}},
        Verdict{"needs_through_runpath", "origin/origin_runpath.so", false, 0,
                {"libsimhost_needed.so: " INSPECT_FIXTURE_DIR "/origin/deps/libsimhost_needed.so (RUNPATH $ORIGIN/deps)",
                 "verdict: loadable"},
                {"NOT FOUND"}},
        Verdict{"needs_through_rpath", "origin/origin_rpath.so", false, 0,
                {"libsimhost_needed.so: " INSPECT_FIXTURE_DIR "/origin/deps/libsimhost_needed.so (RPATH $ORIGIN/deps)",
                 "verdict: loadable"},
                {"NOT FOUND"}},
        Verdict{"need_of_a_need_missing", "origin/origin_indirect.so", false, 1,
                {"libsimhost_mid.so: " INSPECT_FIXTURE_DIR "/origin/deps/libsimhost_mid.so (RUNPATH $ORIGIN/deps)",
                 "libsimhost_gone.so (needed by libsimhost_mid.so): NOT FOUND where the loader looks: RUNPATH $ORIGIN = "
                 INSPECT_FIXTURE_DIR "/origin/deps",
                 "NOT loadable", "libsimhost_mid.so needs libsimhost_gone.so, which the dynamic loader will not find"},
                {}},
        Verdict{"uses_a_function_defined_nowhere", "symbols/uses_nowhere.so", false, 1,
                {"NOT loadable", "uses simhost_defined_nowhere, which neither it nor a library it needs defines",
                 "link it with the library that defines it", "-Wl,-z,defs"},
                {}},
        Verdict{"uses_six_defined_nowhere_or_only_by_simhost", "symbols/uses_many.so", false, 1,
                {"NOT loadable", "uses 6 symbols that neither it nor a library it needs defines: _ZdlPv, "
                 "simhost_nowhere_a, simhost_nowhere_b, simhost_nowhere_c, simhost_nowhere_d and 1 more"},
                {"simhost_nowhere_e"}},
        Verdict{"weak_use_of_a_function_defined_nowhere", "symbols/uses_weak.so", false, 0, {"verdict: loadable"},
                {"simhost_defined_nowhere"}},
        Verdict{"uses_what_a_need_of_its_need_defines", "symbols/uses_leaf.so", false, 0,
                {"libsimhost_branch.so: " INSPECT_FIXTURE_DIR "/symbols/deps/libsimhost_branch.so", "verdict: loadable"},
                {"NOT"}},
        Verdict{"uses_cos_of_libm", "symbols/uses_cosine.so", false, 0, {"libm.so.6: ", "verdict: loadable"}, {"NOT"}},
        Verdict{"needed_library_found_without_a_function_it_uses", "symbols/uses_stale.so", false, 1,
                {"libsimhost_stale.so: " INSPECT_FIXTURE_DIR "/symbols/deps/libsimhost_stale.so",
                 "uses simhost_stale_dropped, which neither it nor a library it needs defines", "NOT loadable"},
                {"simhost_stale_kept"}},
        Verdict{"dll_beside_the_dll_it_imports_from", "dllsymbols/whole/uses_stale.dll", true, 0,
                {"imports DLLs", "simhost_stale.dll: " INSPECT_FIXTURE_DIR "/dllsymbols/whole/SIMHOST_STALE.DLL (beside it): "
                 "exports each of the 2 imported by name", "verdict: loadable"},
                {"NOT"}},
        Verdict{"dll_beside_a_dll_without_a_name_it_imports", "dllsymbols/stale/uses_stale.dll", true, 1,
                {"1 of the 2 imported by name not exported there",
                 "imports simhost_stale_dropped from simhost_stale.dll, which the simhost_stale.dll beside it does not "
                 "export", "NOT loadable"},
                {"simhost_stale_kept from"}},
        Verdict{"dll_needing_libgcc", "libgcc.dll", true, 1,
                {"simuser: exported undecorated", "libgcc_s_dw2-1.dll", "bare Windows", "-static-libgcc", "NOT loadable"},
                {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InspectTest, ANeededLibraryTheLoaderWillNotFind)
{
    expect(std::string(HOSTILE_DIR) + "/needs_absent.so", 1,
           {"libsimhost_absent.so: NOT FOUND where the loader looks",
            "the system's library folders", "NOT loadable", "needs libsimhost_absent.so, which the dynamic loader will not find",
            "-Wl,-rpath,'$ORIGIN'"});
}

// What inspect finds through $ORIGIN a run finds too, although simhost loads a private copy
// of the library from a folder of its own: out0 is in0 times the needed library's 2.
TEST_F(InspectTest, ALibraryThatFindsItsNeedsThroughOriginRuns)
{
    const fs::path input = dir / "in.csv";
    std::ofstream(input) << "t,dt,in0,in1,in2\n0,1e-6,1.5,0,1e6\n1e-6,1e-6,-4,0,1e6\n";
    for (const std::string mode : {"", " --in-process"}) {
        SCOPED_TRACE(mode);
        const fs::path output = dir / "out.csv";
        std::vector<std::string> args{"replay", std::string(INSPECT_FIXTURE_DIR) + "/origin/origin_runpath.so",
                                      input.string(), "-o", output.string()};
        if (!mode.empty()) {
            args.insert(args.begin() + 1, "--in-process");
        }
        const ProgramResult r = run_simhost(args);
        ASSERT_EQ(r.end.code, 0) << r.err;
        const Table t = read_table(output);
        ASSERT_EQ(t.rows.size(), 2u);
        EXPECT_EQ(t.at(0, "out0"), 3.0);
        EXPECT_EQ(t.at(1, "out0"), -8.0);
    }
}

// The dynamic loader itself is the judge of the libraries that use what they do not define:
// where it loads one (resolving every symbol at once), inspect says loadable, and where it
// refuses, not loadable. uses_many.so also needs operator delete, which this test program has
// and the loader would take from it, but simhost's process is no place a library may count on.
TEST_F(InspectTest, VerdictsOnUsedSymbolsAgreeWithTheLoader)
{
    for (const char* name : {"uses_nowhere", "uses_many", "uses_weak", "uses_leaf", "uses_cosine", "uses_stale"}) {
        const fs::path file = fixtures / "symbols" / (std::string(name) + ".so");
        void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        const std::string refusal = handle == nullptr ? dlerror() : "";
        if (handle != nullptr) {
            dlclose(handle);
        }
        const Result r = inspect(file);
        EXPECT_EQ(r.status, handle != nullptr ? 0 : 1) << file << ": the loader says: " << refusal << "\n" << r.out;
    }
}

TEST_F(InspectTest, FilesThatAreNoLibrary)
{
    const fs::path text = dir / "notes.txt";
    std::ofstream(text) << "simuser is exported here, honestly\n";
    expect(text, 2, {"not a library: a text file"});

    const fs::path empty = dir / "empty.so";
    std::ofstream{empty};
    expect(empty, 2, {"not a library: an empty file"});

    expect(INSPECT_OBJECT_FILE, 2, {"relocatable object", "not a library"});
    expect(dir / "missing.so", 2, {"missing.so", "cannot open"});
    expect(dir, 2, {"directory"});

    const fs::path executable = "/proc/self/exe";  // this test program
    expect(executable, 2, {"not a library"});
}

// What is not a regular file is not read at all: a device would give bytes without end, a
// fifo none ever. And no file is read past the cap, whatever size it claims.
TEST_F(InspectTest, OnlyRegularFilesAreReadAndNeverPastTheCap)
{
    ASSERT_EQ(mkfifo((dir / "lib.so").c_str(), 0600), 0);
    expect(dir / "lib.so", 2, {"lib.so: is a fifo, not a library file"});
    expect("/dev/zero", 2, {"/dev/zero: is a character device, not a library file"});
    // /proc/self/maps claims 0 bytes and holds many more.
    const LibraryBytes maps = read_library_file("/proc/self/maps", 64);
    EXPECT_TRUE(maps.too_large);
    EXPECT_EQ(maps.data.size(), 65u);
    write_bytes(dir / "hundred.so", std::vector<unsigned char>(100, 'x'));
    EXPECT_FALSE(read_library_file(dir / "hundred.so", 100).too_large);
    EXPECT_EQ(read_library_file(dir / "hundred.so", 100).data.size(), 100u);
    EXPECT_TRUE(read_library_file(dir / "hundred.so", 99).too_large);
}

TEST_F(InspectTest, TruncatedCopiesAreDamaged)
{
    std::vector<fs::path> sources = {CONTROLLER_LIBRARY};
    if (INSPECT_HAVE_DLLS) {
        sources.push_back(fixtures / "good.dll");
    }
    for (const auto& source : sources) {
        auto data = read_bytes(source);
        ASSERT_GT(data.size(), 1000u);
        data.resize(data.size() / 2);
        const fs::path half = dir / ("half_" + source.filename().string());
        write_bytes(half, data);
        expect(half, 2, {"not a library", "truncated or damaged", "beyond the end of the file"});
    }
}

TEST_F(InspectTest, GarbledHeadersNameTheFault)
{
    auto elf = read_bytes(CONTROLLER_LIBRARY);
    ASSERT_GT(elf.size(), 64u);
    for (int i = 0; i < 8; ++i) {
        elf[40 + i] = 0xff;  // e_shoff, 64-bit little-endian: far beyond the end
    }
    write_bytes(dir / "shoff.so", elf);
    expect(dir / "shoff.so", 2, {"section header table", "beyond the end of the file"});

    if (INSPECT_HAVE_DLLS) {
        auto pe = read_bytes(fixtures / "good.dll");
        pe[0x3c] = pe[0x3d] = pe[0x3e] = pe[0x3f] = 0x7f;  // pointer to the PE header
        write_bytes(dir / "lfanew.dll", pe);
        expect(dir / "lfanew.dll", 2, {"without a PE header"});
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
    std::mt19937 random(20240607);
    const fs::path mutant = dir / "mutant";
    std::size_t damaged = 0;
    for (const auto& source : sources) {
        const auto original = read_bytes(source);
        ASSERT_FALSE(original.empty()) << source;
        std::vector<std::size_t> lengths;
        for (std::size_t n = 0; n < 1100 && n < original.size(); ++n) {
            lengths.push_back(n);
        }
        for (std::size_t n = 1100; n < original.size(); n += original.size() / 200 + 1) {
            lengths.push_back(n);
        }
        for (std::size_t n : lengths) {
            write_bytes(mutant, std::vector<unsigned char>(original.begin(), original.begin() + static_cast<long>(n)));
            const Result r = inspect(mutant);
            ASSERT_TRUE(r.status >= 0 && r.status <= 2) << source << " cut to " << n;
            damaged += r.status == 2 ? 1 : 0;
        }
        for (int round = 0; round < 300; ++round) {
            auto data = original;
            const std::size_t span = round % 2 == 0 ? std::min<std::size_t>(data.size(), 1024) : data.size();
            const int flips = 1 + round % 8;
            for (int i = 0; i < flips; ++i) {
                data[random() % span] = static_cast<unsigned char>(random());
            }
            write_bytes(mutant, data);
            const Result r = inspect(mutant);
            ASSERT_TRUE(r.status >= 0 && r.status <= 2) << source << " round " << round;
        }
    }
    EXPECT_GT(damaged, 1000u);  // the short prefixes above are all reported as damaged
}

}  // namespace
