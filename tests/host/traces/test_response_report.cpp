// The summary's readable response lines: the metrics of the reference's kind, and one n/a
// line with the reason of each metric that has no value, a reason shared by several said
// once for all of them.
#include "host_test.h"
#include "traces/response_report.h"

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace {

Metric none(const std::string& why) { return Metric{std::nullopt, why}; }

// The n/a line of the text, without its label; empty when there is none.
std::string na_line(const std::string& text)
{
    const std::string label = "  n/a         ";
    const auto at = text.find(label);
    if (at == std::string::npos) {
        return {};
    }
    const auto from = at + label.size();
    return text.substr(from, text.find('\n', from) - from);
}

ResponseMetrics sine_metrics(Metric gain, Metric phase, Metric rms)
{
    ResponseMetrics r;
    r.step.is_step = false;
    r.sine.frequency_hz = 10.0;
    r.sine.periods = NAN;
    r.sine.from_s = NAN;
    r.sine.to_s = NAN;
    r.sine.gain_db = std::move(gain);
    r.sine.phase_deg = std::move(phase);
    r.sine.rms_error = std::move(rms);
    return r;
}

struct NaCase {
    const char* name;
    ResponseMetrics metrics;
    std::string expected;
};

void PrintTo(const NaCase& c, std::ostream* os) { *os << c.name; }

class ResponseNaLine : public ::testing::TestWithParam<NaCase> {};

TEST_P(ResponseNaLine, EachReasonOnce)
{
    EXPECT_EQ(na_line(response_text(GetParam().metrics)), GetParam().expected) << response_text(GetParam().metrics);
}

const std::string SHORT = "fewer than two whole reference periods fit in the second half of the run";
const std::string SAMPLED = "the steps sample the sine at nearly the same point of every period";

INSTANTIATE_TEST_SUITE_P(
    Response, ResponseNaLine,
    ::testing::Values(
        NaCase{"all_three_alike", sine_metrics(none(SHORT), none(SHORT), none(SHORT)), "gain, phase and RMS error: " + SHORT},
        NaCase{"two_alike", sine_metrics(none(SAMPLED), none(SAMPLED), Metric{0.5, ""}), "gain and phase: " + SAMPLED},
        NaCase{"two_reasons", sine_metrics(none(SAMPLED), none(SHORT), none(SAMPLED)),
               "gain and RMS error: " + SAMPLED + "; phase: " + SHORT},
        NaCase{"one", sine_metrics(Metric{1.0, ""}, Metric{2.0, ""}, none(SHORT)), "RMS error: " + SHORT},
        NaCase{"none", sine_metrics(Metric{1.0, ""}, Metric{2.0, ""}, Metric{0.5, ""}), ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The step's metrics follow the same rule.
TEST(ResponseNaLineStep, SharedReasonOnce)
{
    ResponseMetrics r;
    r.step.is_step = true;
    r.step.at_s = 0.01;
    r.step.size = 1.0;
    r.step.overshoot_pct = Metric{0.0, ""};
    r.step.rise_time_s = none("the measured value never reaches 90 % of the step");
    r.step.settling_time_s = none("the measured value never reaches 90 % of the step");
    r.step.steady_state_error = Metric{0.25, ""};
    r.sine.frequency_hz = NAN;
    EXPECT_EQ(na_line(response_text(r)), "rise time and settling time: the measured value never reaches 90 % of the step");
}

// On the per-period mean the step has two lines, the mean's and the waveform's; the
// waveform's n/a line says "as for the per-period mean" when its reasons are the mean's in
// the words of the measured value, and gives its own reasons otherwise.
struct TwoLineCase {
    const char* name;
    std::string mean_why;
    std::string wave_why;
    std::vector<std::string> expected;  // the n/a lines, in order
};

void PrintTo(const TwoLineCase& c, std::ostream* os) { *os << c.name; }

class ResponseNaTwoLines : public ::testing::TestWithParam<TwoLineCase> {};

TEST_P(ResponseNaTwoLines, WaveformReasonsSaidOnceWhenAlike)
{
    const TwoLineCase& c = GetParam();
    ResponseMetrics r;
    r.step.is_step = true;
    r.step.at_s = 0.001;
    r.step.size = 1.0;
    r.step.overshoot_pct = Metric{0.0, ""};
    r.step.rise_time_s = none(c.wave_why);
    r.step.settling_time_s = Metric{1e-3, ""};
    r.step.steady_state_error = Metric{0.25, ""};
    r.sine.frequency_hz = NAN;
    MeasurementReport m;
    m.period_mean.why_null.clear();
    m.period_mean.step = r.step;
    m.period_mean.step.rise_time_s = none(c.mean_why);
    const std::string text = response_text(r, m);
    std::vector<std::string> lines;
    for (std::string rest = text; !na_line(rest).empty();) {
        lines.push_back(na_line(rest));
        rest = rest.substr(rest.find("  n/a         ") + 14);
    }
    EXPECT_EQ(lines, c.expected) << text;
}

const std::string MEAN_90 = "the per-period mean never reached 90 % of the step";
const std::string WAVE_90 = "the measured value never reached 90 % of the step";

INSTANTIATE_TEST_SUITE_P(
    Response, ResponseNaTwoLines,
    ::testing::Values(TwoLineCase{"alike", MEAN_90, WAVE_90,
                                  {"rise time: " + MEAN_90, "as for the per-period mean, of the measured value"}},
                      TwoLineCase{"different", MEAN_90, "the step is too short",
                                  {"rise time: " + MEAN_90, "rise time: the step is too short"}},
                      TwoLineCase{"same_words_not_rewritten", MEAN_90, MEAN_90,
                                  {"rise time: " + MEAN_90, "rise time: " + MEAN_90}}),
    [](const auto& info) { return std::string(info.param.name); });

// The report's keys: those not at their defaults, wrapped within 100 columns, and a word for
// the others; nothing when every key is at its default. summary.json keeps them all.
TEST(ReportKeys, OnlyThoseNotAtTheirDefaults)
{
    const std::vector<ScenarioEntry> entries = {{"plant.kind", std::string("rl"), true},
                                                {"plant.r", 0.25, false},
                                                {"plant.vdc", 48.0, true},
                                                {"output.csv", false, false}};
    EXPECT_EQ(effective_scenario_text(entries),
              "keys          plant.r = 0.25, output.csv = false; the others at their defaults\n");
    std::vector<ScenarioEntry> given = {entries[1], entries[3]};
    EXPECT_EQ(effective_scenario_text(given), "keys          plant.r = 0.25, output.csv = false\n");
    EXPECT_EQ(effective_scenario_text({entries[0], entries[2]}), "");
    // An empty text is written "" (before: "spice.gate_b = ," with nothing after the sign).
    EXPECT_EQ(effective_scenario_text({{"spice.gate_b", std::string(), false}, {"spice.gate_a", std::string("sw"), false}}),
              "keys          spice.gate_b = \"\", spice.gate_a = sw\n");
    std::vector<ScenarioEntry> many;
    for (int i = 0; i < 30; ++i) {
        many.push_back({"plant.r" + std::to_string(i), 0.125, false});
    }
    const std::string text = effective_scenario_text(many);
    std::istringstream lines(text);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        EXPECT_LE(line.size(), 100u) << line;
        EXPECT_EQ(line.substr(0, 14), count == 0 ? "keys          " : std::string(14, ' '));
    }
    EXPECT_GT(count, 3);
    EXPECT_NE(text.find("plant.r29 = 0.125\n"), std::string::npos) << text;
}

}  // namespace
