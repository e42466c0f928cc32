// A user's netlist made into the circuit simhost gives ngspice: checked line by line, the
// scenario's .param values put in, the external sources of the gates, the .save of the
// probes and the transient appended.
//
// The netlist keeps its own line numbers: line n of the circuit is line n of the file (a
// line taken out becomes a comment), so that what ngspice says of "line n" names the file's
// line; simhost's own lines come after the file's.
#pragma once

#include "scenario/spice_settings.h"

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

// A netlist simhost refuses or cannot read: what() is "FILE:LINE: what" or names the
// scenario key at fault.
class NetlistError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Circuit {
    std::filesystem::path file;       // the netlist
    std::vector<std::string> lines;   // to ngspice, line 1 first (the .end is ngspice.h's)
    std::size_t file_lines = 0;       // lines[0 .. file_lines) are the file's
    // Element cards of the file, lower case, by their line: for "node x" or "instance d1".
    std::vector<std::vector<std::string>> words;
    bool includes = false;  // it reads other files (.include, .lib): its nodes are not all here
};

// The time points the transient lands on: t = k dt for k = 0 .. steps (the last one past
// the run's last step), with uic (no operating point: the initial conditions stand at t = 0).
Circuit make_circuit(const SpiceSettings& spice, double dt, std::int64_t steps);

// The files the netlist reads through .include, .inc and .lib FILE, and through theirs in
// turn, each once, as they are on the disk (canonical); those that are no regular file, or
// not there, left out.
std::vector<std::filesystem::path> netlist_included_files(const SpiceSettings& spice);

// "FILE:LINE" of the circuit's line n (from 1); for simhost's own lines, what they are.
std::string circuit_line_origin(const Circuit& circuit, std::size_t n);

// The first of the file's lines whose card names this element (its first word) or uses this
// node (a word after the first); 0 when none.
std::size_t line_of_element(const Circuit& circuit, const std::string& element);
std::size_t line_of_node(const Circuit& circuit, const std::string& node);
