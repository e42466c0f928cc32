/*
 * Converts a CSV trace into a binary index in two passes, since the writer needs its capacity
 * before the first row arrives.
 */
#include "view/index_from_csv.h"

#include "text/csv_reader.h"
#include "traces/trace_index_writer.h"

#include <algorithm>
#include <fstream>
#include <vector>

namespace {

// Lines after the header: at least the rows the file holds.
std::int64_t lines_after_the_first(const std::filesystem::path& csv)
{
    std::ifstream in(csv, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    std::int64_t lines = 0;
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The header's newline is counted too, which makes up for a last row without one: a header
        // and 3 rows give 4 with a final newline and 3 without, never too few.
        lines += std::count(buffer.data(), buffer.data() + in.gcount(), '\n');
    }
    return std::max<std::int64_t>(lines, 1);
}

}  // namespace

void index_from_csv(const std::filesystem::path& csv, const std::filesystem::path& index)
{
    const std::int64_t capacity = lines_after_the_first(csv);
    CsvReader reader(csv);
    TraceIndexWriter writer(index, reader.columns(), capacity);
    std::vector<double> row;
    while (reader.next_row(row)) {
        writer.add_row(row.data());
    }
    writer.close();
}
