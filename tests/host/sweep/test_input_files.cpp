// The files a sweep's cases read: a file's state is its size and the FNV-1a hash of its bytes
// (checked against the published test vectors and a value computed in Python, kept as data),
// the files are found where the cases' scenarios resolve them, each named by the axis value
// that gives it, and a case reads the files of its own grid point (checked against the grid
// enumerated axis by axis).
#include "host_test.h"
#include "sweep/input_files.h"

#include <string>

namespace {

TEST_F(TempDirTest, FileStateIsItsSizeAndTheHashOfItsBytes)
{
    struct Vector {
        std::string bytes;
        std::string state;
    };
    std::string long_bytes;  // 300 times the bytes 0..255: more than one block of 64 KiB
    for (int i = 0; i < 300 * 256; ++i) {
        long_bytes += static_cast<char>(i % 256);
    }
    for (const Vector& v : {Vector{"", "0 bytes, fnv1a64 cbf29ce484222325"}, Vector{"a", "1 bytes, fnv1a64 af63dc4c8601ec8c"},
                            Vector{"foobar", "6 bytes, fnv1a64 85944171f73967e8"},
                            Vector{long_bytes, "76800 bytes, fnv1a64 9a27aaa0adbc6725"}}) {
        EXPECT_EQ(file_state(write("f.bin", v.bytes)), v.state);
    }
    EXPECT_EQ(file_state(dir / "none"), "missing");
}

TEST_F(TempDirTest, FilesAreWhereTheCasesReadThemEachWithItsAxisValue)
{
    write("base.toml", small_scenario(library_path()));
    fs::copy_file(library_path(), dir / "b.so");
    write("ref.csv", "t,v\n0,1\n");
    // 3 x 2 x 2 grid points of 2 draws: module.library is the second axis.
    write("sweep.toml", "scenario = \"base.toml\"\n[set]\n\"reference.kind\" = \"csv\"\n\"reference.file\" = \"ref.csv\"\n"
                        "\"reference.column\" = \"v\"\n[[axis]]\nkey = \"plant.r\"\nvalues = [1.0, 2.0, 3.0]\n"
                        "[[axis]]\nkey = \"module.library\"\nvalues = [\"" + library_path() + "\", \"b.so\"]\n"
                        "[[axis]]\nkey = \"plant.l\"\nvalues = [1e-3, 2e-3]\n"
                        "[montecarlo]\ncount = 2\nseed = 1\nvary = { \"plant.vdc\" = { uniform = [30, 40] } }\n");
    const CaseSpace space(read_sweep_file(dir / "sweep.toml"), {});
    const auto files = input_files(space);
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].key, "reference.file");
    EXPECT_EQ(files[0].path, dir / "ref.csv");
    EXPECT_FALSE(files[0].axis.has_value());
    EXPECT_EQ(files[0].state, file_state(dir / "ref.csv"));
    for (std::size_t v = 0; v < 2; ++v) {
        EXPECT_EQ(files[1 + v].key, "module.library");
        EXPECT_EQ(files[1 + v].path, v == 0 ? fs::path(library_path()) : dir / "b.so");
        EXPECT_EQ(files[1 + v].axis, std::optional<std::size_t>(1));
        EXPECT_EQ(files[1 + v].value, v);
    }
    std::int64_t c = 0;
    for (std::size_t r = 0; r < 3; ++r) {
        for (std::size_t lib = 0; lib < 2; ++lib) {
            for (std::size_t l = 0; l < 2; ++l) {
                for (int draw = 0; draw < 2; ++draw, ++c) {
                    EXPECT_TRUE(case_reads(space, files[0], c)) << c;
                    EXPECT_EQ(case_reads(space, files[1], c), lib == 0) << c;
                    EXPECT_EQ(case_reads(space, files[2], c), lib == 1) << c;
                }
            }
        }
    }
    EXPECT_EQ(c, space.size());
}

}  // namespace
