// What the simhost tests share: a private folder per test, files in and out, numeric CSV
// read back as columns, and a small scenario that runs in a moment.
#pragma once

#include "os/platform.h"
#include "text/csv_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

// A fresh folder per test, removed afterwards.
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override { dir = make_private_temp_dir("simhost-test"); }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path write(const std::string& name, const std::string& text) const
    {
        const fs::path p = dir / name;
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    fs::path dir;
};

inline std::string read_file(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A whole numeric CSV file: header and rows.
struct Table {
    std::vector<std::string> columns;
    std::vector<std::vector<double>> rows;
    std::size_t index(const std::string& name) const
    {
        for (std::size_t i = 0; i < columns.size(); ++i) {
            if (columns[i] == name) {
                return i;
            }
        }
        ADD_FAILURE() << "no column " << name;
        return 0;
    }
    double at(std::size_t row, const std::string& name) const { return rows.at(row).at(index(name)); }
};

inline Table read_table(const fs::path& p)
{
    Table t;
    CsvReader reader(p);
    t.columns = reader.columns();
    std::vector<double> row;
    while (reader.next_row(row)) {
        t.rows.push_back(row);
    }
    return t;
}

inline std::string library_path()
{
    return CONTROLLER_LIBRARY;
}

// fcpu = 1e6 with 8 steps per sampling period: dt = 6.24e-4 s, 160 steps. L/R = 10 ms, so
// the loop moves visibly within the run. LIB stands for the library's path.
inline const std::string SMALL_SCENARIO = R"([module]
library = "LIB"
[clock]
fcpu = 1e6
[run]
steps_per_period = 8
stop = 0.1
[reference]
kind = "step"
before = 0.0
after = 1.0
at = 0.01
[plant]
kind = "rl"
vdc = 10.0
r = 0.1
l = 1e-3
sensor_gain = 0.2
i0 = 0.5
[output]
plot = false
)";

// The small scenario running library.
inline std::string small_scenario(const std::string& library)
{
    std::string text = SMALL_SCENARIO;
    text.replace(text.find("LIB"), 3, library);
    // Any other library has its time step as run.dt (run.steps_per_period is our controller's
    // period, and a run warns of it with another library): the same step, 4992 / 1e6 / 8 s.
    if (library != library_path()) {
        const std::string spp = "steps_per_period = 8";
        text.replace(text.find(spp), spp.size(), "dt = 0.000624");
    }
    return text;
}

// The small scenario with keys changed, as "section.key" and the value as TOML writes it
// ("0.002", "\"sine\""), or taken out (an empty value) to leave the default, a section left
// empty with it: the tests' other scenarios are this one, changed where they need to be.
using ScenarioChanges = std::vector<std::pair<std::string, std::string>>;
inline std::string small_scenario(const std::string& library, const ScenarioChanges& changes)
{
    std::string text = small_scenario(library);
    for (const auto& [dotted, value] : changes) {
        std::string header = "[";
        header.append(dotted, 0, dotted.find('.'));
        header.append("]\n");
        std::string key = dotted.substr(dotted.find('.') + 1);
        key.append(" = ");
        std::size_t section = text.find(header);
        if (section == std::string::npos) {
            section = text.size();
            text.append(header);
        }
        const std::size_t body = section + header.size();
        const std::size_t next = text.find("\n[", body - 1);
        const std::size_t end = next == std::string::npos ? text.size() : next + 1;
        std::size_t line = body;
        while (line < end && text.compare(line, key.size(), key) != 0) {
            line = text.find('\n', line) + 1;
        }
        const std::size_t line_end = line < end ? text.find('\n', line) + 1 : end;
        std::string replacement;
        if (!value.empty()) {
            replacement.append(key).append(value).append("\n");
        }
        text.replace(line, line_end - line, replacement);
        if (body == text.size() || text.compare(body, 1, "[") == 0) {
            text.erase(section, header.size());  // a section left empty goes
        }
    }
    return text;
}
