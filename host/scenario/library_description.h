// What simhost knows of the library it runs: the names and units of its inputs and outputs,
// which two outputs are the bridge legs' gate signals, which outputs hold whole numbers,
// the period of its own PWM, and whether it follows our controller's timing rule
// (controller/sampling_period.h). Our controller comes described; any other library is
// described by its scenario's [module] keys, or gets the slots' own names.
//
// The names label the plot, the VCD and the summary; trace.csv keeps the slot names
// (in0..in2, out0..out7 at our controller's widths), which replay and compare rely on.
//
// The library's vectors are our controller's 3 inputs and 8 outputs unless its scenario
// declares other widths (module.inputs, module.outputs), up to MAX_INPUTS and MAX_OUTPUTS.
#pragma once

#include "simuser.h"

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

inline constexpr int MAX_INPUTS = 32;
inline constexpr int MAX_OUTPUTS = 32;

// The widths of the vectors a run gives the library.
struct VectorWidths {
    int inputs = SIMUSER_INPUTS;
    int outputs = SIMUSER_OUTPUTS;
    // Our controller's widths, for which the loop and the writers take their constant paths.
    bool usual() const { return inputs == SIMUSER_INPUTS && outputs == SIMUSER_OUTPUTS; }
};

struct SignalInfo {
    std::string name;
    std::string unit;        // may be empty
    bool integer = false;    // an output that holds whole numbers: an integer in the VCD
    bool described = false;  // the scenario said something of it
};

struct LibraryDescription {
    bool ours = false;          // the library file carries our controller's timing rule mark
    bool ncont_timing = false;  // follows that rule: Ncont, samples and truncation are reported
    VectorWidths widths;        // the slots past them are named but unused
    std::array<SignalInfo, MAX_INPUTS> in;
    std::array<SignalInfo, MAX_OUTPUTS> out;
    std::array<int, 2> gates = {0, 1};  // outputs whose difference drives the bridge
    // Whether gate A and gate B each drive a source. On a netlist a gate given "" (spice.gate_a
    // or spice.gate_b = ""), or left out by a [spice.sources] table, drives none (a circuit of
    // one switch, or of none): the plot and the summary show only the gates that drive, and
    // the output of one that does not is an output like any other.
    std::array<bool, 2> drives = {true, true};
    double pwm_period = 0.0;            // s, as the scenario gives it; 0 when it does not
    // The outputs the plot draws below the gates, at most three: the first alone in panel 3,
    // the second on panel 4's left axis, the third on its right axis (scenario/plot_outputs.h).
    std::vector<int> plot = {6, 2, 7};
    // A netlist's probe among them (PLOT_PROBE + its place): its name as module.plot gives it
    // and its unit, by entry; empty for the others.
    std::vector<std::pair<std::string, std::string>> plot_probes;
};

// Our controller: PWM1, PWM2, uk, ref, y, evk, contador (whole numbers), uc.
LibraryDescription our_controller_description();
// Any other library: its outputs named out0..out31, none of them integer; in0..in2 named
// after what simhost feeds them by default, in3..in31 after their slots.
LibraryDescription plain_description();

// Does the library file hold our controller's timing rule mark? False when it cannot be
// read (the check before a run says why).
bool carries_timing_rule_mark(const std::filesystem::path& file);

// "in0".."in31" -> input 0..31, "out0".."out31" -> output 0..31: a slot of the widest
// vectors (no leading zeros), whatever the library's widths.
std::optional<int> input_slot(std::string_view text);
std::optional<int> output_slot(std::string_view text);
// Why a slot is not one of the library's: "in5 is past the library's 3 inputs (in0 to in2;
// module.inputs declares more)"; empty when it is one.
std::string input_slot_past(int slot, const VectorWidths& widths);
std::string output_slot_past(int slot, const VectorWidths& widths);
std::string input_slot_name(int slot);
std::string output_slot_name(int slot);

// Why text cannot be a signal's name (or, empty allowed, its unit): empty when it can. A
// name is at most 64 bytes of printable text.
std::string signal_text_problem(std::string_view text, bool empty_allowed);

// "uk (unit of the error)", or the name alone when there is no unit.
std::string with_unit(const SignalInfo& signal);

// "uk (out2)", or "out2" alone when the name is the slot's own.
std::string with_slot(const SignalInfo& signal, const std::string& slot);
