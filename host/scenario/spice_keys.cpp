// The [spice] section of a scenario whose plant.kind is "spice": the netlist, the sources the
// gates drive, the probes, the netlist's .param values and the watchdog.
#include "scenario/scenario_sections.h"

#include "text/numbers.h"
#include "text/words.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <sstream>

namespace {

std::string lowered(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::vector<std::string> words_of(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) {
        words.push_back(lowered(w));
    }
    return words;
}

// A node name as a netlist can hold it: no spaces, no brackets, no '=' or ','.
bool plain_node(const std::string& node)
{
    return !node.empty() && node.find_first_of("(){}=,;\"'") == std::string::npos;
}

// spice.gate_a = "N+" or "N+ N-": the nodes the gate's source drives (N- ground by default);
// "" for none (a circuit with one gate).
SpiceSource read_gate_source(const ScenarioReader& s, const char* key, const char* name, int output)
{
    SpiceSource source;
    source.name = name;
    source.output = output;
    const std::string given = s.string("spice", key).value_or(std::string(name).substr(1));
    const std::vector<std::string> nodes = words_of(given);
    source.origin = s.has("spice", key) ? s.where("spice", key) + ": spice." + key : std::string("default spice.") + key;
    if (nodes.empty()) {
        source.name.clear();  // no source: the output drives nothing
        return source;
    }
    require(s, (nodes.size() == 1 || nodes.size() == 2) && std::all_of(nodes.begin(), nodes.end(), plain_node), "spice",
            key, "\"" + given + "\": expected the node the source drives, or two nodes \"N+ N-\" (e.g. \"ga\" or \"ga 0\")");
    source.node_pos = nodes[0];
    source.node_neg = nodes.size() == 2 ? nodes[1] : "0";
    require(s, source.node_pos != source.node_neg, "spice", key, "\"" + given + "\": the two nodes are the same");
    return source;
}

SpiceProbe read_probe(const ScenarioReader& s, const std::string& written, const char* section, const char* key)
{
    SpiceProbe probe{written, spice_vector_name(written), s.where(section, key) + ": " + section + "." + key};
    require(s, !probe.vector.empty(), section, key,
            "\"" + written + "\" is no probe: expected v(NODE), i(VSOURCE) or a vector name such as l1#branch");
    return probe;
}

// spice.trace (one or two probes) and plant.measure, which is one of them.
void read_probes(const ScenarioReader& s, SpiceSettings& spice)
{
    const std::string measure = s.string("plant", "measure").value_or("l1#branch");
    SpiceProbe measured = s.has("plant", "measure") ? read_probe(s, measure, "plant", "measure")
                                                    : SpiceProbe{measure, measure, "default plant.measure"};
    if (const toml::array* trace = s.array("spice", "trace")) {
        require(s, !trace->empty() && trace->size() <= MAX_SPICE_PROBES, "spice", "trace",
                "expected one or two probes, e.g. [\"l1#branch\", \"v(out)\"]");
        for (const toml::node& node : *trace) {
            const auto written = node.value<std::string>();
            require(s, written.has_value(), "spice", "trace", "expected strings such as \"v(out)\", got " + type_name(node));
            spice.probes.push_back(read_probe(s, *written, "spice", "trace"));
        }
        const auto found = std::find_if(spice.probes.begin(), spice.probes.end(),
                                        [&](const SpiceProbe& p) { return p.vector == measured.vector; });
        require(s, found != spice.probes.end(), "plant", "measure",
                "\"" + measure + "\" must be one of spice.trace, which the run records");
        spice.measured = static_cast<std::size_t>(found - spice.probes.begin());
    } else {
        spice.probes.push_back(measured);
    }
}

// spice.param.NAME = value, or NAME = value in a [spice.params] table.
void read_params(const ScenarioReader& s, SpiceSettings& spice)
{
    for (const char* table_key : {"param", "params"}) {
        const toml::node* node = s.find("spice", table_key);
        if (node == nullptr) {
            continue;
        }
        const toml::table* table = node->as_table();
        require(s, table != nullptr, "spice", table_key, "expected a table of NAME = value, got " + type_name(*node));
        for (const auto& [key, value] : *table) {
            const std::string dotted = std::string(table_key) + "." + std::string(key.str());
            SpiceParam param{lowered(std::string(key.str())), 0.0, s.where("spice", dotted) + ": spice." + dotted};
            require(s, plain_node(param.name), "spice", dotted, "is no .param name");
            require(s, value.is_number(), "spice", dotted, "expected a number, got " + type_name(value));
            param.value = finite_number(s, "spice", dotted, 0.0);
            const auto same = std::find_if(spice.params.begin(), spice.params.end(),
                                           [&](const SpiceParam& p) { return p.name == param.name; });
            require(s, same == spice.params.end(), "spice", dotted,
                    "the netlist's .param " + param.name + " is set twice (also " +
                        (same == spice.params.end() ? std::string() : same->origin) + ")");
            spice.params.push_back(param);
        }
    }
}

}  // namespace

std::string spice_vector_name(const std::string& written)
{
    const std::string w = lowered(written);
    auto inside = [&](const char* prefix) -> std::string {
        const std::size_t n = std::char_traits<char>::length(prefix);
        if (w.size() > n + 1 && w.compare(0, n, prefix) == 0 && w.back() == ')') {
            return w.substr(n, w.size() - n - 1);
        }
        return {};
    };
    if (const std::string node = inside("v("); !node.empty()) {
        return plain_node(node) ? node : std::string();
    }
    if (const std::string source = inside("i("); !source.empty()) {
        return plain_node(source) ? source + "#branch" : std::string();
    }
    return plain_node(w) ? w : std::string();
}

SpiceSettings read_spice(const ScenarioReader& s)
{
    SpiceSettings spice;
    const auto netlist = s.path("spice", "netlist");
    if (!netlist) {
        s.fail("spice", "netlist", "missing (needed by plant.kind = \"spice\": the circuit's netlist file)");
    }
    spice.netlist = *netlist;
    spice.netlist_origin = s.where("spice", "netlist") + ": spice.netlist";
    spice.sources.push_back(read_gate_source(s, "gate_a", "vgate_a", 0));
    spice.sources.push_back(read_gate_source(s, "gate_b", "vgate_b", 1));
    read_probes(s, spice);
    read_params(s, spice);
    spice.watchdog = finite_number(s, "spice", "watchdog", spice.watchdog);
    require(s, spice.watchdog > 0.0, "spice", "watchdog", "must be > 0 s, got " + shortest(spice.watchdog));
    return spice;
}
