// What a scenario says of a netlist plant (plant.kind = "spice"): the netlist, the external
// sources that the library's outputs drive, the probes read back from the circuit and the
// netlist's .param values the scenario sets. The netlist itself is read and checked by
// host/spice/, which runs it; this is the scenario's part only.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// An external source that simhost writes into the circuit, "NAME N+ N- external", held at
// one output's value over each step (0 V while that value is not finite).
struct SpiceSource {
    std::string name;      // the source's name in the circuit, lower case: "vgate_a", "vout_5"; empty: none
    std::string node_pos;  // lower case, as the circuit has them
    std::string node_neg;
    int output = 0;        // the output it follows
    std::string origin;    // "FILE:LINE: spice.gate_a", for messages
};

// "N+ N-" of a source, "" for none.
inline std::string source_nodes(const SpiceSource& s) { return s.name.empty() ? std::string() : s.node_pos + " " + s.node_neg; }

// A value read back from the circuit at every step, e.g. v(out), i(vsense), l1#branch or
// v(a,n), the difference of two nodes' voltages.
struct SpiceProbe {
    std::string written;  // as the scenario writes it: "l1#branch", "v(a,n)"
    std::string vector;   // the circuit's own vector name: "out", "vsense#branch", "l1#branch"
    std::string origin;
    std::string minus;    // v(a,n): the vector of the node subtracted, "n"; else empty
    std::string name;     // [spice.probes]' NAME for it; empty for one of spice.trace
    // The plant signal's name, its trace column's: NAME, or the probe as written.
    const std::string& signal() const { return name.empty() ? written : name; }
};

// A .param of the netlist with the value the scenario gives it.
struct SpiceParam {
    std::string name;  // lower case
    double value = 0.0;
    std::string origin;
};

struct SpiceSettings {
    std::filesystem::path netlist;  // resolved
    std::string netlist_origin;     // "FILE:LINE: spice.netlist"
    std::vector<SpiceSource> sources;  // gate A's, gate B's, then [spice.sources]' in the file's order
    std::vector<SpiceProbe> probes;    // the trace's plant columns: spice.trace's, then [spice.probes]' 
    std::size_t measured = 0;          // the probe the sensor reads (plant.measure)
    std::vector<SpiceParam> params;
    double watchdog = 10.0;  // s without a step before a transient is taken as hung
};

// Most probes a run keeps (the step record's room for them).
inline constexpr std::size_t MAX_SPICE_PROBES = 16;

// The circuit's vector name for a probe as written: v(node) -> node, i(vname) -> vname#branch,
// a vector name as it is (l1#branch); lower case. Empty when it is none of these (v(a,b)
// included: spice_probe gives both of its nodes).
std::string spice_vector_name(const std::string& written);

// The probe as written, its vectors found: v(a,b) as the vector a less the vector b; vector
// empty when it is no probe.
SpiceProbe spice_probe(const std::string& written, const std::string& origin);

// The place among probes of the probe a key names: by its name (its trace column's), or as it
// is written (v(out) and out alike, v(a,n) only as the same difference); none.
std::optional<std::size_t> find_spice_probe(const std::vector<SpiceProbe>& probes, const std::string& written);
