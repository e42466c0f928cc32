// module.plot: the outputs plot.png draws below the gates. Our controller keeps its counter,
// uk and uc whatever its scenario describes; another library gets the outputs its scenario
// describes but the gates, in slot order, at most three, or our three when it describes
// none; the key, in the file or with --set, replaces either. Every bad entry is one line
// naming the file and line (or the --set) and the key, exit status 2.
#include "scenario_test.h"
#include "scenario/effective_scenario.h"
#include "scenario/plot_outputs.h"
#include "scenario/scenario.h"

namespace {

// The scenario's [module] with these lines after the library.
std::string with_module_lines(const std::string& library, const std::string& lines)
{
    std::string text = replace(GOOD, "library = \"LIB\"", "library = \"LIB\"\n" + lines);
    return replace(text, "LIB", library);
}

struct PickCase {
    std::string name;
    bool ours;
    std::string module_lines;
    std::vector<std::string> overrides;
    std::vector<int> expected;
};

class PlotPick : public TempDirTest, public ::testing::WithParamInterface<PickCase> {};

TEST_P(PlotPick, OutputsOfThePlot)
{
    const PickCase& c = GetParam();
    const std::string library = c.ours ? library_path() : NO_SIMUSER_LIBRARY;
    const Scenario sc = load_scenario(write("s.toml", with_module_lines(library, c.module_lines)), c.overrides);
    ASSERT_EQ(sc.library_info.ours, c.ours);
    EXPECT_EQ(sc.library_info.plot, c.expected);
    // The listing names the outputs used.
    std::vector<std::string> names;
    for (const int slot : c.expected) {
        names.push_back(plot_signal_name(slot));
    }
    bool listed = false;
    for (const ScenarioEntry& e : effective_scenario(sc)) {
        if (e.key == "module.plot") {
            listed = true;
            EXPECT_EQ(e.value, ScenarioValue{names});
        }
    }
    EXPECT_TRUE(listed);
}

const std::string HYSTERESIS = "out3 = { name = \"switches\", integer = true }\n";

INSTANTIATE_TEST_SUITE_P(
    Module, PlotPick,
    ::testing::Values(
        PickCase{"ours", true, "", {}, {6, 2, 7}},
        PickCase{"ours_describing_other_outputs", true, HYSTERESIS + "out5.name = \"e\"\n", {}, {6, 2, 7}},
        PickCase{"ours_told", true, "plot = [\"out3\", \"out4\"]\n", {}, {3, 4}},
        PickCase{"another_undescribed", false, "", {}, {6, 2, 7}},
        PickCase{"another_describing_one", false, HYSTERESIS, {}, {3}},
        PickCase{"another_gates_left_out", false,
                 "out0.name = \"a\"\nout1.name = \"b\"\nout7.name = \"d\"\n" + HYSTERESIS, {}, {3, 7}},
        PickCase{"another_moved_gates_left_out", false,
                 "gate_a = \"out2\"\ngate_b = \"out3\"\nout2.name = \"a\"\n" + HYSTERESIS, {}, {6, 2, 7}},
        PickCase{"another_at_most_three_in_slot_order", false,
                 "out7.name = \"g\"\nout6.name = \"f\"\nout5.name = \"e\"\nout4.unit = \"V\"\nout2.name = \"c\"\n", {},
                 {2, 4, 5}},
        PickCase{"another_by_a_signal_set", false, "", {"module.out4.integer=true"}, {4}},
        PickCase{"another_told", false, HYSTERESIS + "plot = [\"out7\", \"out0\", \"out3\"]\n", {}, {7, 0, 3}},
        PickCase{"told_with_set", false, HYSTERESIS, {"module.plot=[\"out5\", \"out1\"]"}, {5, 1}},
        PickCase{"set_replaces_the_file", true, "plot = [\"out3\"]\n", {"module.plot=[\"out4\"]"}, {4}},
        PickCase{"none", false, HYSTERESIS + "plot = []\n", {}, {}},
        PickCase{"none_with_set", true, "", {"module.plot=[]"}, {}},
        PickCase{"plant_signals", true, "plot = [\"iL\", \"out2\", \"vab\"]\n", {}, {PLOT_IL, 2, PLOT_VAB}},
        // An input past the two panel 1 draws: another library's, of six inputs.
        PickCase{"an_input", false, "inputs = 6\nplot = [\"in5\", \"out2\", \"in2\"]\n", {"wiring.in3=time", "wiring.in4=time", "wiring.in5=time"},
                 {PLOT_INPUT + 5, 2, PLOT_INPUT + 2}},
        PickCase{"over_lines", true, "plot = [\n  \"out5\",\n  \"out2\",\n]\n", {}, {5, 2}}),
    [](const auto& info) { return info.param.name; });

class PlotKeyErrors : public ScenarioErrorTest {};

TEST_P(PlotKeyErrors, OneLineExitTwoNoFiles)
{
    expect_one_line_error();
}

std::string plot_line(const std::string& value)
{
    return replace(GOOD, "library = \"LIB\"", "library = \"LIB\"\nplot = " + value);
}

INSTANTIATE_TEST_SUITE_P(
    Module, PlotKeyErrors,
    ::testing::Values(
        ErrorCase{"a_string", plot_line("\"out3\""), {},
                  "FILE:3: module.plot: expected an array of at most three outputs, e.g. [\"out6\", \"out2\", \"out7\"], "
                  "got a string"},
        ErrorCase{"a_bare_word_with_set", GOOD, {"module.plot=out3"},
                  "--set module.plot=out3: module.plot: expected an array of at most three outputs"},
        ErrorCase{"a_table", plot_line("{ out3 = true }"), {}, "FILE:3: module.plot: expected an array of at most three "},
        ErrorCase{"a_number_entry", plot_line("[\"out2\", 3]"), {},
                  "FILE:3: module.plot: entry 2: expected an output such as \"out3\", got an integer"},
        ErrorCase{"an_array_entry", plot_line("[[\"out2\"]]"), {},
                  "FILE:3: module.plot: entry 1: expected an output such as \"out3\", got an array"},
        ErrorCase{"an_input", plot_line("[\"out6\", \"in0\"]"), {},
                  "FILE:3: module.plot: entry 2: expected an output, out0 to out7, got \"in0\""},
        ErrorCase{"in1", plot_line("[\"in1\"]"), {},
                  "FILE:3: module.plot: entry 1: expected an output, out0 to out7, got \"in1\": panel 1 draws in0 and in1 already"},
        ErrorCase{"in3", plot_line("[\"in3\"]"), {},
                  "module.plot: entry 1: in3 is past the library's 3 inputs"},
        ErrorCase{"out8", plot_line("[\"out8\"]"), {},
                  "module.plot: entry 1: out8 is past the library's 8 outputs (out0 to out7; module.outputs declares more)"},
        ErrorCase{"a_signal_name", plot_line("[\"uk\"]"), {}, "module.plot: entry 1: expected an output, out0 to out7, got \"uk\""},
        ErrorCase{"empty_name", plot_line("[\"\"]"), {}, "module.plot: entry 1: expected an output, out0 to out7, got \"\""},
        ErrorCase{"a_state_of_another_plant", plot_line("[\"vC\"]"), {}, "FILE:3: module.plot: \"vC\" is no signal of the rl plant"},
        ErrorCase{"repeated", plot_line("[\"out2\", \"out6\", \"out2\"]"), {},
                  "FILE:3: module.plot: \"out2\" is named twice (entries 1 and 3)"},
        ErrorCase{"repeated_with_set", GOOD, {"module.plot=[\"out1\",\"out1\"]"},
                  "--set module.plot=[\"out1\",\"out1\"]: module.plot: \"out1\" is named twice (entries 1 and 2)"},
        ErrorCase{"four", plot_line("[\"out2\", \"out3\", \"out4\", \"out5\"]"), {},
                  "FILE:3: module.plot: names 4 outputs; at most 3 are drawn (panel 3, and panel 4's left and right axes)"},
        ErrorCase{"a_control_character", plot_line("[\"out2\\n\"]"), {},
                  "module.plot: entry 1: expected an output, out0 to out7, got \"out2\\n\""},
        ErrorCase{"misspelt_key", replace(GOOD, "library = \"LIB\"", "library = \"LIB\"\nplots = [\"out2\"]"), {},
                  "FILE:3: unknown key 'module.plots'; did you mean 'plot'?"}),
    [](const auto& info) { return info.param.name; });

// With no gate B (a netlist of one switch) the output that would have been it is drawn like
// any other it describes; so is gate A's when gate A drives nothing.
TEST(PlotPickOneGate, GateBsOutputIsAnOutputLikeAnother)
{
    LibraryDescription library = plain_description();
    library.out[1].described = true;
    library.out[3].described = true;
    EXPECT_EQ(default_plot_outputs(library), (std::vector<int>{3}));
    library.drives[1] = false;
    EXPECT_EQ(default_plot_outputs(library), (std::vector<int>{1, 3}));
    // Gate A's likewise, when it is the gate that drives nothing.
    library.out[0].described = true;
    library.drives = {false, true};
    EXPECT_EQ(default_plot_outputs(library), (std::vector<int>{0, 3}));
}

}  // namespace
