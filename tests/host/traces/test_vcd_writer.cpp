// trace.vcd's time unit: the coarsest that gives a step 1000 ticks, a coarser one when the
// last stamp would not fit, and a refusal when no unit separates the steps or holds the
// last one. Each accepted scale gives every step a stamp of its own.
#include "host_test.h"
#include "commands/run_command.h"
#include "traces/vcd_writer.h"

#include <cmath>
#include <optional>

namespace {

struct Scale {
    double dt;
    std::int64_t steps;
    std::optional<std::string> unit;  // none: refused
    double ticks;                     // per step
};

TEST(VcdTimescale, SeparatesEveryStepAndHoldsTheLastStamp)
{
    const Scale cases[] = {
        {6.24e-4, 160, "1 ns", 624000.0},           // 624 us: ns is the coarsest with 1000 ticks
        {1e-3, 100, "1 us", 1000.0},
        {2.0, 10, "1 ms", 2000.0},
        {1.5e-15, 10, "1 fs", 1.5},                 // no unit gives 1000 ticks; fs still separates
        {1e-3, 10'000'000'000'000, "1 ms", 1.0},    // 1e16 us would not fit: ms, 1 tick a step
        {2.5e-16, 10, std::nullopt, 0.0},           // a quarter of a fs: steps would share stamps
        {6.24e-4, 100'000'000'000'000, std::nullopt, 0.0},  // us overflows, ms gives < 1 tick
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "dt " << c.dt << ", " << c.steps << " steps");
        if (!c.unit) {
            EXPECT_THROW(VcdWriter::timescale(c.dt, c.steps), std::domain_error);
            continue;
        }
        const VcdTimescale scale = VcdWriter::timescale(c.dt, c.steps);
        EXPECT_EQ(scale.name, *c.unit);
        EXPECT_DOUBLE_EQ(scale.ticks_per_step, c.ticks);
        // The last steps' stamps, as the writer rounds them: whole, increasing, below 2^53.
        double before = -1.0;
        for (std::int64_t k = std::max<std::int64_t>(0, c.steps - 3); k <= c.steps; ++k) {
            const double stamp = std::round(static_cast<double>(k) * scale.ticks_per_step);
            EXPECT_GT(stamp, before) << k;
            EXPECT_LT(stamp, 9007199254740992.0) << k;
            before = stamp;
        }
    }
}

// A run whose steps no VCD unit can separate is bad input, found before the first step; it
// runs without trace.vcd.
TEST_F(TempDirTest, RunWhoseStepsShareStampsIsRefused)
{
    RunOptions options;
    options.scenario = write("s.toml", small_scenario(library_path())).string();
    options.output_dir = (dir / "out").string();
    options.overrides = {"run.dt=1e-19", "run.stop=1e-17"};
    std::ostringstream out, err;
    EXPECT_EQ(run_command(options, out, err), 2);
    EXPECT_NE(err.str().find("output.vcd: dt = 1e-19 s is shorter than 1 fs"), std::string::npos) << err.str();
    EXPECT_FALSE(fs::exists(dir / "out"));
    options.overrides.push_back("output.vcd=false");
    EXPECT_EQ(run_command(options, out, err), 0) << err.str();
    EXPECT_EQ(read_table(dir / "out/trace.csv").rows.size(), 100u);
}

}  // namespace
