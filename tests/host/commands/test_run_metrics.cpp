// The metrics of a real run: the same bits whether the summary is kept on the library side
// (summary only) or beside the traces, and the values a second computation finds in
// trace.csv (first crossings, peak and last exit searched row by row; the DFT with a sine
// and a cosine evaluated at every step).
#include "host_test.h"
#include "commands/run_command.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <complex>
#include <numbers>

namespace {

// The demo's loop (48 V, 1 ohm, 1 mH, a 0.1 V/A sensor, 150 MHz): well damped, settling at
// about 0.75 of the reference. Here the reference steps down from 1 to 0, so the step
// reaches 90 % and settles.
const ScenarioChanges DEMO_LOOP = {{"clock.fcpu", ""},       {"run.steps_per_period", ""}, {"run.stop", "0.01"},
                                   {"reference.before", "1.0"}, {"reference.after", "0.0"}, {"reference.at", "0.005"},
                                   {"plant.vdc", ""},           {"plant.r", ""},              {"plant.l", ""},
                                   {"plant.i0", ""},            {"plant.sensor_gain", "0.1"}, {"output.vcd", "false"}};

class RunMetricsTest : public TempDirTest {
protected:
    nlohmann::json run(const std::string& out, std::vector<std::string> overrides)
    {
        RunOptions options;
        options.scenario = write("demo.toml", small_scenario(library_path(), DEMO_LOOP)).string();
        options.output_dir = (dir / out).string();
        options.overrides = std::move(overrides);
        options.quiet = true;
        std::ostringstream stdout_, stderr_;
        EXPECT_EQ(run_command(options, stdout_, stderr_), 0) << stderr_.str();
        return nlohmann::json::parse(read_file(dir / out / "summary.json"));
    }
};

const std::vector<std::string> SUMMARY_ONLY = {"output.csv=false"};

TEST_F(RunMetricsTest, StepMetricsMatchTheTraceAndTheSummaryOnlyRun)
{
    const auto traced = run("traced", {});
    const auto alone = run("alone", SUMMARY_ONLY);
    EXPECT_EQ(traced["step_response"], alone["step_response"]);
    EXPECT_EQ(traced["step_response_raw"], alone["step_response_raw"]);
    const Table t = read_table(dir / "traced/trace.csv");
    const double before = 1.0, after = 0.0, at = 0.005;
    double peak = -INFINITY;
    std::optional<double> t10, t90, t_step;
    double last_outside = -1;
    for (std::size_t k = 0; k < t.rows.size(); ++k) {
        const double time = t.at(k, "t");
        if (time < at) {
            continue;
        }
        t_step = t_step.value_or(time);
        const double progress = before - t.at(k, "in1");  // a step down: progress counts down from before
        const double y = t.at(k, "in1");
        peak = std::max(peak, progress);
        if (!t10 && progress >= 0.1) {
            t10 = time;
        }
        if (!t90 && progress >= 0.9) {
            t90 = time;
        }
        if (std::fabs(y - after) > 0.02) {
            last_outside = time;
        }
    }
    const auto& step = traced["step_response_raw"];
    ASSERT_TRUE(t10 && t90);
    EXPECT_EQ(step["rise_time_s"].get<double>(), *t90 - *t10);
    EXPECT_EQ(step["at_s"].get<double>(), *t_step);
    EXPECT_EQ(step["overshoot_pct"].get<double>(), 100.0 * std::max(0.0, peak - 1.0));
    EXPECT_EQ(step["steady_state_error"], traced["last_tenth"]["error_mean"]);
    ASSERT_LT(last_outside, t.rows.back()[0]);  // it settles
    EXPECT_NEAR(step["settling_time_s"].get<double>(), last_outside + 1.664e-7 - *t_step, 1e-15);
    EXPECT_GT(step["rise_time_s"].get<double>(), 1e-4);
    EXPECT_TRUE(traced["sine_response"]["gain_db"].is_null());
}

// The step's figures on the per-period mean: the means of in1 over the controller's periods of
// 200 steps from the step instant, found in trace.csv, and the crossings interpolated between
// their centres.
TEST_F(RunMetricsTest, StepMetricsOnThePerPeriodMeanMatchTheTrace)
{
    const auto traced = run("traced", {});
    const auto& step = traced["step_response"];
    ASSERT_EQ(step["on"], "per-period mean");
    ASSERT_EQ(step["pwm_period_steps"].get<double>(), 200.0);
    const Table t = read_table(dir / "traced/trace.csv");
    std::size_t first = 0;
    while (t.at(first, "t") < 0.005) {
        ++first;
    }
    std::vector<std::pair<double, double>> means;  // centre, progress (a step down from 1)
    for (std::size_t p = first; p + 200 <= t.rows.size(); p += 200) {
        double sum = 0.0;
        for (std::size_t k = p; k < p + 200; ++k) {
            sum += t.at(k, "in1");
        }
        means.emplace_back(0.5 * (t.at(p, "t") + t.at(p + 199, "t")), 1.0 - sum / 200.0);
    }
    const auto cross = [&](double level) -> double {
        double t0 = t.at(first, "t"), y0 = 0.0;
        for (const auto& [c, y] : means) {
            if (y >= level) {
                return t0 + (level - y0) / (y - y0) * (c - t0);
            }
            t0 = c, y0 = y;
        }
        return NAN;
    };
    double peak = -INFINITY, settled = NAN, t0 = t.at(first, "t"), d0 = 1.0;
    for (const auto& [c, y] : means) {
        peak = std::max(peak, y);
        const double d = std::fabs(1.0 - y);
        if (d <= 0.02 && d0 > 0.02) {
            settled = t0 + (0.02 - d0) / (d - d0) * (c - t0);
        }
        t0 = c, d0 = d;
    }
    EXPECT_NEAR(step["rise_time_s"].get<double>(), cross(0.9) - cross(0.1), 1e-12);
    EXPECT_NEAR(step["overshoot_pct"].get<double>(), 100.0 * std::max(0.0, peak - 1.0), 1e-9);
    EXPECT_NEAR(step["settling_time_s"].get<double>(), settled - t.at(first, "t"), 1e-12);
    // The ripple no longer counts: the mean settles no later than the waveform does.
    EXPECT_LE(step["settling_time_s"].get<double>(), traced["step_response_raw"]["settling_time_s"].get<double>());
}

TEST_F(RunMetricsTest, SineMetricsMatchTheTraceAndTheSummaryOnlyRun)
{
    const std::vector<std::string> sine = {"reference.kind=sine", "reference.amplitude=0.4", "reference.offset=0.5",
                                           "reference.frequency=1700", "reference.phase=0.3", "run.stop=0.004"};
    auto with = [&](std::vector<std::string> more) {
        more.insert(more.begin(), sine.begin(), sine.end());
        return more;
    };
    const auto traced = run("traced", with({}));
    const auto alone = run("alone", with(SUMMARY_ONLY));
    EXPECT_EQ(traced["sine_response"], alone["sine_response"]);
    const auto& m = traced["sine_response"];
    const Table t = read_table(dir / "traced/trace.csv");
    const double from = m["from_s"].get<double>();
    const double w = 2 * std::numbers::pi * 1700;
    double yr = 0, yi = 0, rr = 0, ri = 0, ys = 0, rs = 0, cs = 0, ss = 0, e2 = 0, n = 0;
    for (std::size_t k = 0; k < t.rows.size(); ++k) {
        const double time = t.at(k, "t");
        if (time < from) {
            continue;
        }
        const double c = std::cos(w * time), s = -std::sin(w * time);
        const double r = t.at(k, "in0"), y = t.at(k, "in1");
        yr += y * c, yi += y * s, rr += r * c, ri += r * s, ys += y, rs += r, cs += c, ss += s;
        e2 += (r - y) * (r - y), n += 1;
    }
    yr -= ys / n * cs, yi -= ys / n * ss, rr -= rs / n * cs, ri -= rs / n * ss;
    EXPECT_NEAR(m["gain_db"].get<double>(), 20 * std::log10(std::hypot(yr, yi) / std::hypot(rr, ri)), 1e-9);
    EXPECT_NEAR(m["phase_deg"].get<double>(), std::atan2(yi * rr - yr * ri, yr * rr + yi * ri) * 180 / std::numbers::pi, 1e-7);
    EXPECT_NEAR(m["rms_error"].get<double>(), std::sqrt(e2 / n), 1e-12);
    EXPECT_EQ(m["periods"].get<double>(), 3.0);  // 2 ms of the second half at 1700 Hz
    EXPECT_LT(m["phase_deg"].get<double>(), 0.0);  // the measured value lags
    EXPECT_TRUE(traced["step_response"]["rise_time_s"].is_null());
}

// [response] measured names the signal the metrics take as the measured value: each one's
// step figures and last tenth are those found in its trace.csv column (the step down from 1
// to 0 searched row by row, the tail summed), with the summary kept on either side; in1
// named gives the summary of the default.
struct MeasuredCase {
    std::string measured;  // response.measured
    std::string column;    // its trace.csv column
    std::string name;      // last_tenth.measured
};
void PrintTo(const MeasuredCase& c, std::ostream* os)
{
    *os << c.measured;
}

class MeasuredSignal : public RunMetricsTest, public ::testing::WithParamInterface<MeasuredCase> {};

TEST_P(MeasuredSignal, MetricsAreThoseOfItsTraceColumn)
{
    const MeasuredCase& c = GetParam();
    const std::string set = "response.measured=" + c.measured;
    const auto traced = run("traced", {set});
    const auto alone = run("alone", {set, SUMMARY_ONLY[0]});
    for (const char* part : {"step_response", "step_response_raw", "last_tenth", "sine_response"}) {
        EXPECT_EQ(traced[part], alone[part]) << part;
    }
    EXPECT_EQ(traced["last_tenth"]["measured"], c.name);
    EXPECT_EQ(traced["effective_scenario"]["response.measured"], c.measured);
    const Table t = read_table(dir / "traced/trace.csv");
    // The step, 1 to 0 at 5 ms: progress 1 - y.
    double peak = -INFINITY;
    std::optional<double> t10, t90, t_step;
    std::optional<std::size_t> last_outside;
    for (std::size_t k = 0; k < t.rows.size(); ++k) {
        const double time = t.at(k, "t");
        if (time < 0.005) {
            continue;
        }
        t_step = t_step.value_or(time);
        const double y = t.at(k, c.column);
        peak = std::max(peak, 1.0 - y);
        if (!t10 && 1.0 - y >= 0.1) {
            t10 = time;
        }
        if (!t90 && 1.0 - y >= 0.9) {
            t90 = time;
        }
        if (!(std::fabs(y) <= 0.02)) {
            last_outside = k;
        }
    }
    const auto& step = traced["step_response_raw"];
    ASSERT_TRUE(t_step);
    EXPECT_EQ(step["at_s"].get<double>(), *t_step);
    EXPECT_EQ(step["overshoot_pct"].get<double>(), 100.0 * std::max(0.0, peak - 1.0));
    if (t10 && t90) {
        EXPECT_EQ(step["rise_time_s"].get<double>(), *t90 - *t10);
    } else {
        EXPECT_TRUE(step["rise_time_s"].is_null()) << step;
    }
    if (!last_outside) {
        EXPECT_EQ(step["settling_time_s"].get<double>(), 0.0);
    } else if (*last_outside + 1 < t.rows.size()) {
        EXPECT_NEAR(step["settling_time_s"].get<double>(), t.at(*last_outside + 1, "t") - *t_step, 1e-15);
    } else {
        EXPECT_TRUE(step["settling_time_s"].is_null()) << step;
    }
    // The last tenth.
    const auto& tail = traced["last_tenth"];
    const double from = tail["from_s"].get<double>();
    long double sum = 0.0L, error = 0.0L;
    double lo = INFINITY, hi = -INFINITY;
    std::size_t n = 0;
    for (std::size_t k = 0; k < t.rows.size(); ++k) {
        if (t.at(k, "t") >= from) {
            const double y = t.at(k, c.column);
            sum += y;
            error += t.at(k, "in0") - y;
            lo = std::min(lo, y);
            hi = std::max(hi, y);
            ++n;
        }
    }
    ASSERT_GT(n, 1000u);
    const double mean = static_cast<double>(sum / n);
    EXPECT_NEAR(tail["measured_mean"].get<double>(), mean, 1e-12 * std::max(1.0, std::fabs(mean)));
    EXPECT_NEAR(tail["error_mean"].get<double>(), static_cast<double>(error / n), 1e-12 * std::max(1.0, std::fabs(mean)));
    EXPECT_EQ(tail["measured_ripple"].get<double>(), hi - lo);
    EXPECT_EQ(step["steady_state_error"], tail["error_mean"]);
}

INSTANTIATE_TEST_SUITE_P(Signals, MeasuredSignal,
                         ::testing::Values(MeasuredCase{"iL", "iL", "iL (A)"}, MeasuredCase{"vab", "vab", "vab (V)"},
                                           MeasuredCase{"out4", "out4", "y"}, MeasuredCase{"in1", "in1", "0.1 x iL"}),
                         [](const auto& info) { return info.param.measured; });

// The measured value (in1 by default) is named by what feeds in1: the sensor of [sensor] on
// plant.measure, a named sensor on what it measures, a plant signal as it is.
struct In1NameCase {
    const char* name;
    std::vector<std::string> sets;
    std::string measured;  // last_tenth.measured
};

class In1Name : public RunMetricsTest, public ::testing::WithParamInterface<In1NameCase> {};

TEST_P(In1Name, IsWhatFeedsIn1)
{
    std::vector<std::string> sets = GetParam().sets;
    sets.push_back(SUMMARY_ONLY[0]);
    EXPECT_EQ(run("out", sets)["last_tenth"]["measured"], GetParam().measured);
}

INSTANTIATE_TEST_SUITE_P(
    Wirings, In1Name,
    ::testing::Values(In1NameCase{"default_sensor", {}, "0.1 x iL"},
                      In1NameCase{"sensor_of_unit_gain", {"plant.sensor_gain=1"}, "iL (A)"},
                      In1NameCase{"wired_to_the_sensor", {"wiring.in1=\"sensor\""}, "0.1 x iL"},
                      In1NameCase{"current_as_it_is", {"wiring.in1=\"iL\""}, "iL (A)"},
                      In1NameCase{"bridge_voltage", {"wiring.in1=\"vab\""}, "vab (V)"},
                      In1NameCase{"named_sensor",
                                  {"wiring.in1=\"sensor.v\"", "sensors.v.measure=\"vab\"", "sensors.v.gain=0.5"},
                                  "0.5 x vab"},
                      In1NameCase{"capacitor_voltage",
                                  {"plant.kind=\"rlc\"", "plant.c=1e-4", "plant.r_load=10", "wiring.in1=\"vC\""},
                                  "vC (V)"},
                      In1NameCase{"parameter", {"wiring.in1=\"param.x\"", "wiring.param.x=0.5"}, "param.x"}),
    [](const auto& info) { return std::string(info.param.name); });

// in1 named gives the same summary as no [response] at all.
TEST_F(RunMetricsTest, MeasuredIn1IsTheDefault)
{
    const auto named = run("named", {"response.measured=in1", SUMMARY_ONLY[0]});
    const auto plain = run("plain", {SUMMARY_ONLY[0]});
    for (const char* part : {"step_response", "step_response_raw", "last_tenth", "sine_response"}) {
        EXPECT_EQ(named[part], plain[part]) << part;
    }
    EXPECT_EQ(plain["effective_scenario"]["response.measured"], "in1");
}

// A sine reference against iL: the gain and phase of a DFT of trace.csv's iL column.
TEST_F(RunMetricsTest, SineMetricsOfAnotherMeasuredSignalMatchTheTrace)
{
    const std::vector<std::string> sine = {"reference.kind=sine", "reference.amplitude=0.4", "reference.offset=0.5",
                                           "reference.frequency=1700", "run.stop=0.004", "response.measured=iL"};
    const auto traced = run("traced", sine);
    std::vector<std::string> alone_sets = sine;
    alone_sets.push_back(SUMMARY_ONLY[0]);
    const auto alone = run("alone", alone_sets);
    EXPECT_EQ(traced["sine_response"], alone["sine_response"]);
    const auto& m = traced["sine_response"];
    const Table t = read_table(dir / "traced/trace.csv");
    const double from = m["from_s"].get<double>();
    const double w = 2 * std::numbers::pi * 1700;
    std::complex<double> y, r;
    double ys = 0, rs = 0, e2 = 0, n = 0;
    std::complex<double> zs;
    for (std::size_t k = 0; k < t.rows.size(); ++k) {
        const double time = t.at(k, "t");
        if (time >= from) {
            const std::complex<double> z = std::polar(1.0, -w * time);
            const double yk = t.at(k, "iL"), rk = t.at(k, "in0");
            y += yk * z, r += rk * z, ys += yk, rs += rk, zs += z, e2 += (rk - yk) * (rk - yk), n += 1;
        }
    }
    y -= ys / n * zs, r -= rs / n * zs;
    EXPECT_NEAR(m["gain_db"].get<double>(), 20 * std::log10(std::abs(y) / std::abs(r)), 1e-9);
    EXPECT_NEAR(m["phase_deg"].get<double>(), std::arg(y / r) * 180 / std::numbers::pi, 1e-7);
    EXPECT_NEAR(m["rms_error"].get<double>(), std::sqrt(e2 / n), 1e-12 * std::max(1.0, std::sqrt(e2 / n)));
    // iL is ten times in1, the sensor's 0.1 V/A: about 20 dB above the default's gain.
    const auto in1 = run("in1", {sine.begin(), sine.end() - 1});
    EXPECT_NEAR(m["gain_db"].get<double>() - in1["sine_response"]["gain_db"].get<double>(), 20.0, 1e-6);
}

// An injection on in1 and the harmonics of iL in a real run: the same bits with the summary
// kept on the library side, and the values a DFT of trace.csv gives, in1 being what the
// library received (the return plus the sine) and the return in1 - a sin(w t).
TEST_F(RunMetricsTest, LoopGainAndHarmonicsMatchTheTraceAndTheSummaryOnlyRun)
{
    const std::vector<std::string> measured = {"reference.at=0.001", "injection.input=in1", "injection.amplitude=0.01",
                                               "injection.frequency=1000", "harmonics.signal=iL",
                                               "harmonics.fundamental=1000", "harmonics.orders=5"};
    auto with = [&](std::vector<std::string> more) {
        more.insert(more.begin(), measured.begin(), measured.end());
        return more;
    };
    const auto traced = run("traced", with({}));
    const auto alone = run("alone", with(SUMMARY_ONLY));
    EXPECT_EQ(traced["loop_gain"], alone["loop_gain"]);
    EXPECT_EQ(traced["harmonics"], alone["harmonics"]);
    const Table t = read_table(dir / "traced/trace.csv");
    const double w = 2 * std::numbers::pi * 1000;
    // The span: whole periods up to the end, 4 of 1 kHz in the second half of 10 ms of 166.4 ns steps.
    const double from = traced["loop_gain"]["from_s"].get<double>();
    ASSERT_EQ(traced["loop_gain"]["periods"], 4);
    ASSERT_EQ(traced["harmonics"]["from_s"].get<double>(), from);
    ASSERT_NEAR(from, 0.01 - 0.004, 2e-7);
    std::complex<double> x, y, h[5];
    double n = 0;
    for (std::size_t k = 0; k < t.rows.size(); ++k) {
        const double time = t.at(k, "t");
        if (time < from) {
            continue;
        }
        const double received = t.at(k, "in1");
        x += received * std::polar(1.0, -w * time);
        y += (received - 0.01 * std::sin(w * time)) * std::polar(1.0, -w * time);
        for (int order = 1; order <= 5; ++order) {
            h[order - 1] += t.at(k, "iL") * std::polar(1.0, -order * w * time);
        }
        n += 1;
    }
    const std::complex<double> loop = -y / x;
    const auto& g = traced["loop_gain"];
    EXPECT_NEAR(g["gain_db"].get<double>(), 20 * std::log10(std::abs(loop)), 1e-6);
    EXPECT_NEAR(g["phase_deg"].get<double>(), std::arg(loop) * 180 / std::numbers::pi, 1e-5);
    const auto& hm = traced["harmonics"];
    double distortion = 0;
    for (int order = 1; order <= 5; ++order) {
        const double a = 2 * std::abs(h[order - 1]) / n;
        EXPECT_NEAR(hm["amplitude"][order - 1].get<double>(), a, 1e-9 * std::max(1.0, a)) << order;
        distortion += order >= 2 ? a * a : 0;
    }
    EXPECT_NEAR(hm["thd_pct"].get<double>(), 100 * std::sqrt(distortion) / (2 * std::abs(h[0]) / n), 1e-6);
}

// A step after the run's end: no instant in the run (null, as its metrics), and the text
// summary says so instead of a time.
TEST_F(RunMetricsTest, StepAfterTheRunHasNoInstant)
{
    const auto summary = run("out", {"reference.at=0.02", SUMMARY_ONLY[0]});
    const auto& step = summary["step_response"];
    EXPECT_TRUE(step["at_s"].is_null()) << step["at_s"];
    EXPECT_EQ(step["size"].get<double>(), -1.0);
    EXPECT_TRUE(step["rise_time_s"].is_null());
    RunOptions options;
    options.scenario = (dir / "demo.toml").string();
    options.output_dir = (dir / "text").string();
    options.overrides = {"reference.at=0.02", SUMMARY_ONLY[0]};
    std::ostringstream out, err;
    ASSERT_EQ(run_command(options, out, err), 0) << err.str();
    EXPECT_NE(out.str().find("step          after the run, size -1: overshoot n/a"), std::string::npos) << out.str();
}

TEST_F(RunMetricsTest, SummaryNamesEveryKeyWithTheValueUsed)
{
    const auto summary = run("out", {"plant.r=0.125", SUMMARY_ONLY[0]});
    const auto& keys = summary["effective_scenario"];
    EXPECT_EQ(keys["plant.r"].get<double>(), 0.125);
    EXPECT_EQ(keys["plant.vdc"].get<double>(), 48.0);
    EXPECT_EQ(keys["run.dt"].get<double>(), summary["dt_s"].get<double>());
    EXPECT_EQ(keys["output.csv"].get<bool>(), false);
    EXPECT_EQ(keys["reference.kind"].get<std::string>(), "step");
}

// -o -: summary.json on stdout and no file anywhere, its metrics those of the same run
// written to a folder; the file outputs off whatever the scenario says, one asked for with
// --set beside it bad input.
TEST_F(RunMetricsTest, SummaryOnStdoutWritesNoFile)
{
    const auto written = run("out", SUMMARY_ONLY);
    RunOptions options;
    options.scenario = (dir / "demo.toml").string();
    options.output_dir = "-";
    options.overrides = {"output.csv=false"};
    options.quiet = true;
    std::ostringstream out, err;
    const auto before = std::distance(fs::directory_iterator(dir), fs::directory_iterator());
    ASSERT_EQ(run_command(options, out, err), 0) << err.str();
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), before);
    EXPECT_FALSE(fs::exists("-"));
    const auto printed = nlohmann::json::parse(out.str());
    EXPECT_EQ(printed["step_response"], written["step_response"]);
    EXPECT_EQ(printed["last_tenth"], written["last_tenth"]);
    EXPECT_EQ(printed["files"], nlohmann::json::array());
    // The scenario's own outputs (trace.csv, trace.vcd, plot.png, and inputs.csv asked for by
    // the file): -o - alone turns them off.
    std::string inputs = read_file(dir / "demo.toml");
    ASSERT_NE(inputs.find("[output]\n"), std::string::npos);
    inputs.insert(inputs.find("[output]\n") + 9, "inputs = true\n");
    const fs::path with_inputs = write("inputs.toml", inputs);
    for (const fs::path& scenario : {dir / "demo.toml", with_inputs}) {
        SCOPED_TRACE(scenario.string());
        options.scenario = scenario.string();
        options.overrides.clear();
        std::ostringstream out2, err2;
        ASSERT_EQ(run_command(options, out2, err2), 0) << err2.str();
        EXPECT_EQ(err2.str(), "");
        EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), before + 1);
        const auto alone = nlohmann::json::parse(out2.str());
        EXPECT_EQ(alone["step_response"], written["step_response"]);
        EXPECT_EQ(alone["files"], nlohmann::json::array());
        for (const char* output : {"output.csv", "output.vcd", "output.plot", "output.inputs"}) {
            EXPECT_EQ(alone["effective_scenario"][output], false) << output;
        }
    }
    // One asked for on the same command line contradicts it.
    for (const char* asked : {"output.csv=true", "output.inputs=true"}) {
        options.overrides = {asked};
        std::ostringstream out3, err3;
        EXPECT_EQ(run_command(options, out3, err3), 2);
        EXPECT_NE(err3.str().find(std::string("-o -: --set ") + asked + " asks for a file, and -o - writes none"),
                  std::string::npos)
            << err3.str();
        EXPECT_EQ(out3.str(), "");
    }
}

// Finite measured values whose sum overflows a double (a sensor gain of 1e306 on a current
// near 1 A, held by a large inductance: values near 1e306 over a tail of 6000 steps) still
// have a mean: the last tenth's means are those of trace.csv's rows, summed in long double,
// and the same with the summary kept on the library side.
TEST_F(RunMetricsTest, MeansOfFiniteValuesWhoseSumOverflowsAreNumbers)
{
    const std::vector<std::string> large = {"sensor.gain=1e306", "plant.l=1.0", "plant.i0=1.0", "reference.before=0.0"};
    const auto summary = run("out", large);
    const auto& tail = summary["last_tenth"];
    ASSERT_TRUE(tail["measured_mean"].is_number()) << tail;
    ASSERT_TRUE(tail["error_mean"].is_number()) << tail;
    const Table trace = read_table(dir / "out" / "trace.csv");
    const double from = tail["from_s"].get<double>();
    long double measured = 0.0L, error = 0.0L, largest_sum = 0.0L;
    std::size_t n = 0;
    for (std::size_t row = 0; row < trace.rows.size(); ++row) {
        if (trace.at(row, "t") >= from) {
            measured += trace.at(row, "in1");
            error += trace.at(row, "in0") - trace.at(row, "in1");
            largest_sum = std::max(largest_sum, std::fabs(measured));
            ++n;
        }
    }
    ASSERT_GT(largest_sum, static_cast<long double>(std::numeric_limits<double>::max())) << "the sum does not overflow";
    EXPECT_NEAR(tail["measured_mean"].get<double>() / static_cast<double>(measured / n), 1.0, 1e-12);
    EXPECT_NEAR(tail["error_mean"].get<double>() / static_cast<double>(error / n), 1.0, 1e-12);
    std::vector<std::string> summary_only_run = large;
    summary_only_run.emplace_back("output.csv=false");
    const auto summary_only = run("summary-only", summary_only_run);
    EXPECT_EQ(summary_only["last_tenth"]["measured_mean"], tail["measured_mean"]);
    EXPECT_EQ(summary_only["last_tenth"]["error_mean"], tail["error_mean"]);
}

}  // namespace
