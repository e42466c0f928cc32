// simhost replay: the recorded calls, one per input row, through a freshly loaded private
// copy of the library; every argument and every output written out.
#include "replay.h"

#include "csv.h"
#include "csv_writer.h"
#include "library.h"
#include "staged_outputs.h"

#include <array>
#include <memory>

namespace fs = std::filesystem;

namespace {
class BadInput : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
}  // namespace

int replay_command(const ReplayOptions& options, std::ostream&, std::ostream& err)
{
    try {
        std::error_code ec;
        if (!fs::is_regular_file(options.input, ec)) {
            throw BadInput(options.input + ": " + (fs::exists(options.input, ec) ? "not a regular file" : "no such file"));
        }
        CsvReader reader{fs::path(options.input)};
        std::array<std::size_t, 5> index{};
        const char* names[5] = {"t", "dt", "in0", "in1", "in2"};
        for (std::size_t i = 0; i < index.size(); ++i) {
            const auto column = reader.column(names[i]);
            if (!column) {
                throw BadInput(options.input + ":1: no column '" + names[i] + "' (needs t,dt,in0,in1,in2)");
            }
            index[i] = *column;
        }
        std::unique_ptr<SimuserLibrary> library;
        try {
            library = std::make_unique<SimuserLibrary>(options.library);
        } catch (const LibraryError& e) {
            throw BadInput(options.library + ": " + e.what());
        }
        const SimuserFunction simuser = library->simuser();

        const fs::path output(options.output);
        const fs::path output_dir = output.parent_path().empty() ? fs::path(".") : output.parent_path();
        if (output.filename().empty()) {
            throw BadInput(options.output + ": not a file name");
        }
        std::unique_ptr<StagedOutputs> outputs;
        try {
            outputs = std::make_unique<StagedOutputs>(output_dir);
        } catch (const std::runtime_error& e) {
            throw BadInput(e.what());
        }
        // A bad row further down must not leave a half-written output: the output is
        // staged and renamed into place only after the last row.
        CsvWriter writer(outputs->stage(output.filename().string()),
                         {"t", "dt", "in0", "in1", "in2", "out0", "out1", "out2", "out3", "out4", "out5", "out6", "out7"});
        std::vector<double> row;
        double values[13] = {};
        try {
            while (reader.next_row(row)) {
                for (std::size_t i = 0; i < index.size(); ++i) {
                    values[i] = row[index[i]];
                }
                const double in[3] = {values[2], values[3], values[4]};
                double out[8] = {};
                simuser(values[0], values[1], in, out);
                for (int i = 0; i < 8; ++i) {
                    values[5 + i] = out[i];
                }
                writer.add_row(values);
            }
        } catch (const CsvError& e) {
            throw BadInput(e.what());
        }
        writer.close();
        outputs->commit();
        return 0;
    } catch (const CsvError& e) {
        err << "simhost replay: " << e.what() << "\n";
        return 2;
    } catch (const BadInput& e) {
        err << "simhost replay: " << e.what() << "\n";
        return 2;
    } catch (const std::exception& e) {
        err << "simhost replay: " << e.what() << "\n";
        return 1;
    }
}
