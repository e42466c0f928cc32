// CsvWriter: the bytes of the file against a plain row-by-row formatting of the same
// values, across block boundaries, into a file and through a pipe; write errors; and memory
// that stays flat however many rows go through it.
#include "traces/csv_writer.h"

#include "host_test.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The file's format, one value at a time: shortest round trip, nan, inf, -inf.
std::string reference_text(double v)
{
    if (std::isnan(v)) {
        return "nan";
    }
    if (std::isinf(v)) {
        return v > 0 ? "inf" : "-inf";
    }
    char buffer[64];
    return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, v).ptr);
}

// Row r, column c: values that repeat (held, as a sampled signal is), small integers, and
// the awkward ones: -0, nan, infinities, subnormals, powers of ten at the edges of the
// fixed and scientific forms, integers past 2^53.
double value(std::size_t r, std::size_t c)
{
    static const double special[] = {-0.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                                     -std::numeric_limits<double>::infinity(), 5e-324, 2.2250738585072014e-308, 1e22, 1e21,
                                     123456789012345680000.0, 1e-5, 1e-4, 99999.0, 100000.0, -100000.0, 1e16, 9007199254740993.0,
                                     0.1, 1.0 / 3.0, -2147483648.0, 1.7976931348623157e308};
    switch (c) {
    case 0: return static_cast<double>(r) * 1.664e-7;
    case 1: return static_cast<double>((r / 7) % 2);
    case 2: return special[(r / 3) % std::size(special)];
    default: return std::sin(static_cast<double>(r * c)) * std::pow(10.0, static_cast<double>(r % 40) - 20.0);
    }
}

class CsvWriterTest : public TempDirTest {};

TEST_F(CsvWriterTest, WritesTheSameBytesAsRowByRowFormatting)
{
    const std::vector<std::string> columns = {"t", "a", "b", "c"};
    for (const std::size_t rows : {std::size_t{0}, std::size_t{1}, CsvWriter::BLOCK_ROWS - 1, CsvWriter::BLOCK_ROWS,
                                   CsvWriter::BLOCK_ROWS * 11 + 17}) {
        const fs::path file = dir / ("rows" + std::to_string(rows) + ".csv");
        std::string expected = "t,a,b,c\n";
        {
            CsvWriter writer(file, columns);
            double row[4];
            for (std::size_t r = 0; r < rows; ++r) {
                for (std::size_t c = 0; c < 4; ++c) {
                    row[c] = value(r, c);
                    expected += reference_text(row[c]) + (c == 3 ? "\n" : ",");
                }
                writer.add_row(row);
            }
            writer.close();
        }
        EXPECT_TRUE(read_file(file) == expected) << rows << " rows: the file differs";
    }
}

// A pipe has no offsets: the blocks go through it in turn, and the bytes are the same.
TEST_F(CsvWriterTest, WritesTheSameBytesThroughAPipe)
{
    const fs::path fifo = dir / "pipe.csv";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string received;
    std::thread reader([&] {
        const int fd = open(fifo.c_str(), O_RDONLY);
        char buffer[65536];
        for (ssize_t n; fd >= 0 && (n = read(fd, buffer, sizeof buffer)) > 0;) {
            received.append(buffer, static_cast<std::size_t>(n));
        }
        close(fd);
    });
    std::string expected = "t,a,b,c\n";
    {
        CsvWriter writer(fifo, {"t", "a", "b", "c"});
        double row[4];
        for (std::size_t r = 0; r < CsvWriter::BLOCK_ROWS * 9 + 5; ++r) {
            for (std::size_t c = 0; c < 4; ++c) {
                row[c] = value(r, c);
                expected += reference_text(row[c]) + (c == 3 ? "\n" : ",");
            }
            writer.add_row(row);
        }
        writer.close();
    }
    reader.join();
    EXPECT_TRUE(received == expected) << received.size() << " bytes received, " << expected.size() << " expected";
}

TEST_F(CsvWriterTest, AWriteErrorNamesTheFile)
{
    if (!fs::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    const double row[2] = {0.5, 1.0};
    try {
        CsvWriter writer("/dev/full", {"a", "b"});
        for (std::size_t r = 0; r < CsvWriter::BLOCK_ROWS * 40; ++r) {
            writer.add_row(row);
        }
        writer.close();
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("/dev/full: cannot write"), std::string::npos) << e.what();
    }
}

// Peak resident memory, in KiB, of a child process that writes rows of 15 values to
// /dev/null.
long peak_kib_writing(std::size_t rows)
{
    const pid_t child = fork();
    if (child == 0) {
        int status = 0;
        try {
            CsvWriter writer("/dev/null", std::vector<std::string>(15, "x"));
            double row[15];
            for (std::size_t r = 0; r < rows; ++r) {
                for (std::size_t c = 0; c < 15; ++c) {
                    row[c] = static_cast<double>(r) + 0.25 * static_cast<double>(c);
                }
                writer.add_row(row);
            }
            writer.close();
        } catch (...) {
            status = 1;
        }
        _exit(status);
    }
    int status = 0;
    rusage use{};
    if (child < 0 || wait4(child, &status, 0, &use) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "the writing child failed";
        return -1;
    }
    return use.ru_maxrss;
}

TEST(CsvWriterMemory, PeakIsTheSameForFourTimesTheRows)
{
    const long shorter = peak_kib_writing(std::size_t{1} << 20);  // 120 MiB of values
    const long longer = peak_kib_writing(std::size_t{1} << 22);   // 480 MiB of values
    EXPECT_LT(longer - shorter, 16 * 1024) << "peak RSS " << shorter << " KiB for 2^20 rows, " << longer << " KiB for 2^22";
}

}  // namespace
