// The [spice] section of a scenario whose plant.kind is "spice": the netlist, the sources the
// gates and the other outputs drive, the probes, the netlist's .param values and the watchdog.
#include "scenario/scenario_sections.h"

#include "scenario/library_description.h"

#include "text/numbers.h"
#include "text/words.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <optional>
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

// "N+" or "N+ N-": the nodes a source drives (N- ground by default) into source; false for ""
// (no source). key names the key at fault, in section spice.
bool read_source_nodes(const ScenarioReader& s, const std::string& key, const std::string& given, SpiceSource& source)
{
    const std::vector<std::string> nodes = words_of(given);
    if (nodes.empty()) {
        return false;
    }
    require(s, (nodes.size() == 1 || nodes.size() == 2) && std::all_of(nodes.begin(), nodes.end(), plain_node), "spice",
            key, "\"" + given + "\": expected the node the source drives, or two nodes \"N+ N-\" (e.g. \"ga\" or \"ga 0\")");
    source.node_pos = nodes[0];
    source.node_neg = nodes.size() == 2 ? nodes[1] : "0";
    require(s, source.node_pos != source.node_neg, "spice", key, "\"" + given + "\": the two nodes are the same");
    return true;
}

// spice.gate_a = "N+" or "N+ N-": the nodes the gate's source drives, from the gate's output
// (module.gate_a, out0 unless given); "" for none (a circuit with one gate). Without the key,
// its default node, or none when [spice.sources] maps the outputs (that table is then the
// whole mapping).
SpiceSource read_gate_source(const ScenarioReader& s, const char* key, const char* name, int output, bool mapped)
{
    SpiceSource source;
    source.name = name;
    source.output = output;
    const std::string fallback = mapped ? std::string() : std::string(name).substr(1);
    const std::string given = s.string("spice", key).value_or(fallback);
    source.origin = s.has("spice", key) ? s.where("spice", key) + ": spice." + key : std::string("default spice.") + key;
    if (!read_source_nodes(s, key, given, source)) {
        source.name.clear();  // no source: the output drives nothing
    }
    return source;
}

// spice.source.outN = "N+ N-", or outN = ... in a [spice.sources] table: output N drives an
// external source of its own, "vout_N".
void read_output_sources(const ScenarioReader& s, SpiceSettings& spice, const VectorWidths& widths)
{
    for (const char* table_key : {"source", "sources"}) {
        const toml::node* node = s.find("spice", table_key);
        if (node == nullptr) {
            continue;
        }
        const toml::table* table = node->as_table();
        require(s, table != nullptr, "spice", table_key,
                "expected a table of outN = \"NODE\" or \"N+ N-\", got " + type_name(*node));
        for (const auto& [name, value] : *table) {
            const std::string dotted = std::string(table_key) + "." + std::string(name.str());
            const auto slot = output_slot(name.str());
            require(s, slot.has_value(), "spice", dotted,
                    fmt::format("\"{}\" is no output: expected out0 to out{}", name.str(), widths.outputs - 1));
            require(s, *slot < widths.outputs, "spice", dotted,
                    fmt::format("\"{}\" is no output: {}", name.str(), output_slot_past(*slot, widths)));
            require(s, value.is_string(), "spice", dotted, "expected a node \"N\" or two \"N+ N-\", got " + type_name(value));
            SpiceSource source;
            source.name = "vout_" + std::to_string(*slot);
            source.output = *slot;
            source.origin = s.where("spice", dotted) + ": spice." + dotted;
            if (read_source_nodes(s, dotted, value.value<std::string>().value_or(""), source)) {
                spice.sources.push_back(source);
            }
        }
    }
    // The file's sources first, then those of --set: a loop or an output mapped twice is
    // reported at what the command line adds (the gates' two stay first: the effective
    // scenario reads them there).
    std::stable_partition(spice.sources.begin() + 2, spice.sources.end(),
                          [](const SpiceSource& source) { return !source.origin.starts_with("--set"); });
}

// Each output drives one source at most, and simhost's sources make no loop (a source between
// two nodes that the others already tie together: its voltage against theirs, a singular
// circuit). A loop is reported at the source that closes it, naming the sources that already
// tie its nodes.
void check_sources(const SpiceSettings& spice)
{
    std::vector<const SpiceSource*> earlier;  // the sources checked so far: edges between their nodes
    // The sources of a path from one node to another over the earlier sources; empty when
    // there is none.
    auto path = [&](const std::string& from, const std::string& to) {
        std::map<std::string, const SpiceSource*> reached_by{{from, nullptr}};
        std::vector<std::string> frontier{from};
        while (!frontier.empty() && reached_by.count(to) == 0) {
            std::vector<std::string> next;
            for (const std::string& node : frontier) {
                for (const SpiceSource* e : earlier) {
                    const std::string* other = e->node_pos == node ? &e->node_neg : e->node_neg == node ? &e->node_pos : nullptr;
                    if (other != nullptr && reached_by.emplace(*other, e).second) {
                        next.push_back(*other);
                    }
                }
            }
            frontier = std::move(next);
        }
        std::vector<const SpiceSource*> sources;
        if (reached_by.count(to) != 0) {
            for (std::string node = to; reached_by[node] != nullptr;) {
                const SpiceSource* e = reached_by[node];
                sources.insert(sources.begin(), e);
                node = e->node_pos == node ? e->node_neg : e->node_pos;
            }
        }
        return sources;
    };
    for (const SpiceSource& a : spice.sources) {
        if (a.name.empty()) {
            continue;
        }
        for (const SpiceSource* b : earlier) {
            if (a.output == b->output) {
                throw ScenarioError(a.origin + ": " + output_slot_name(a.output) + " already drives a source (" +
                                    b->origin + "); an output drives one source");
            }
        }
        if (const std::vector<const SpiceSource*> tie = path(a.node_pos, a.node_neg); !tie.empty()) {
            std::string names;
            for (const SpiceSource* e : tie) {
                names += (names.empty() ? "" : ", ") + e->origin + " (\"" + e->node_pos + " " + e->node_neg + "\")";
            }
            throw ScenarioError(a.origin + ": the nodes \"" + a.node_pos + " " + a.node_neg +
                                "\" already have a voltage between them from simhost's sources (" + names +
                                "); a source between them makes a loop");
        }
        earlier.push_back(&a);
    }
}

SpiceProbe read_probe(const ScenarioReader& s, const std::string& written, const std::string& section, const std::string& key)
{
    SpiceProbe probe = spice_probe(written, s.where(section, key) + ": " + section + "." + key);
    require(s, !probe.vector.empty(), section, key,
            "\"" + written + "\" is no probe: expected v(NODE), v(NODE1,NODE2), i(VSOURCE) or a vector name such as "
            "l1#branch");
    return probe;
}

// spice.probe.NAME = "PROBE", or NAME = "PROBE" in a [spice.probes] table: a probe with a
// name of its own (a difference of two nodes needs one: a trace column's name holds no comma).
void read_named_probes(const ScenarioReader& s, SpiceSettings& spice)
{
    for (const char* table_key : {"probe", "probes"}) {
        const toml::node* node = s.find("spice", table_key);
        if (node == nullptr) {
            continue;
        }
        const toml::table* table = node->as_table();
        require(s, table != nullptr, "spice", table_key, "expected a table of NAME = \"PROBE\", got " + type_name(*node));
        for (const auto& [key, value] : *table) {
            const std::string name(key.str());
            const std::string dotted = std::string(table_key) + "." + name;
            const bool plain = !name.empty() && std::isalpha(static_cast<unsigned char>(name[0])) &&
                               std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; });
            require(s, plain, "spice", dotted, "a probe's name is a letter, then letters, digits and _");
            require(s, !input_slot(name) && !output_slot(name) && name != "t" && name != "vab" && name != "event" &&
                           name != "iL" && name != "vC" && name != "speed",
                    "spice", dotted, "\"" + name + "\" is a column or signal of every run: choose another name");
            require(s, value.is_string(), "spice", dotted, "expected a probe such as \"v(a,n)\", got " + type_name(value));
            SpiceProbe probe = read_probe(s, *value.value<std::string>(), "spice", dotted);
            probe.name = name;
            spice.probes.push_back(probe);
        }
    }
}

// Each probe once, each name once.
void check_probes(const SpiceSettings& spice)
{
    for (std::size_t i = 0; i < spice.probes.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            const SpiceProbe& a = spice.probes[i];
            const SpiceProbe& b = spice.probes[j];
            if (!a.name.empty() && a.name == b.name) {
                throw ScenarioError(a.origin + ": the probe " + a.name + " is named twice (also " + b.origin +
                                    "); give it once");
            }
            if (a.signal() == b.signal() || (a.vector == b.vector && a.minus == b.minus)) {
                throw ScenarioError(a.origin + ": \"" + a.written + "\" is recorded twice (also " + b.origin + ")");
            }
        }
    }
}

// The probe plant.measure names among the probes: by its name, or as it is written; none.
std::optional<std::size_t> find_measured(const std::vector<SpiceProbe>& probes, const SpiceProbe& measured)
{
    for (std::size_t i = 0; i < probes.size(); ++i) {
        if (probes[i].signal() == measured.written) {
            return i;
        }
    }
    for (std::size_t i = 0; i < probes.size(); ++i) {
        if (probes[i].vector == measured.vector && probes[i].minus == measured.minus) {
            return i;
        }
    }
    return std::nullopt;
}

// spice.trace (by default plant.measure alone), then [spice.probes]; plant.measure is one of
// them (by its name or as the probe is written).
void read_probes(const ScenarioReader& s, SpiceSettings& spice)
{
    if (const toml::array* trace = s.array("spice", "trace")) {
        require(s, !trace->empty(), "spice", "trace", "expected probes, e.g. [\"l1#branch\", \"v(out)\"]");
        for (const toml::node& node : *trace) {
            const auto written = node.value<std::string>();
            require(s, written.has_value(), "spice", "trace", "expected strings such as \"v(out)\", got " + type_name(node));
            spice.probes.push_back(read_probe(s, *written, "spice", "trace"));
            require(s, spice.probes.back().minus.empty(), "spice", "trace",
                    "\"" + *written + "\": a trace column's name holds no comma: name it, e.g. [spice.probes] "
                    "van = \"" + *written + "\"");
        }
    }
    read_named_probes(s, spice);
    const std::string measure = s.string("plant", "measure").value_or("l1#branch");
    const SpiceProbe default_measure{measure, measure, "default plant.measure", {}, {}};
    // Found as every key finds a probe: by its name, or as written (v(a,n) as the same difference).
    std::optional<std::size_t> measured = find_spice_probe(spice.probes, measure);
    if (!measured) {
        require(s, !s.has("spice", "trace"), "plant", "measure",
                "\"" + measure + "\" must be one of spice.trace or [spice.probes], which the run records");
        // The default trace: the measured probe, first.
        SpiceProbe probe = s.has("plant", "measure") ? read_probe(s, measure, "plant", "measure") : default_measure;
        require(s, probe.minus.empty(), "plant", "measure",
                "\"" + measure + "\": a trace column's name holds no comma: name it in [spice.probes] and measure the name");
        spice.probes.insert(spice.probes.begin(), probe);
        measured = 0;
    }
    spice.measured = *measured;
    check_probes(spice);
    require(s, spice.probes.size() <= MAX_SPICE_PROBES, "spice", s.has("spice", "trace") ? "trace" : "probes",
            fmt::format("{} probes; a run records {} at most", spice.probes.size(), MAX_SPICE_PROBES));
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
            require(s, value.is_number(), "spice", dotted,
                    "expected a number, got " + type_name(value) +
                        (value.is_string() ? " (a number in SI units, e.g. 10e-3 for 10m: a scenario's numbers take no "
                                             "netlist suffixes)"
                                           : ""));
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

SpiceProbe spice_probe(const std::string& written, const std::string& origin)
{
    SpiceProbe probe{written, spice_vector_name(written), origin, {}, {}};
    const std::string w = lowered(written);
    const auto comma = w.find(',');
    if (probe.vector.empty() && w.size() > 3 && w.compare(0, 2, "v(") == 0 && w.back() == ')' && comma != std::string::npos) {
        const std::vector<std::string> plus = words_of(w.substr(2, comma - 2));
        const std::vector<std::string> minus = words_of(w.substr(comma + 1, w.size() - comma - 2));
        if (plus.size() == 1 && minus.size() == 1 && plain_node(plus[0]) && plain_node(minus[0]) && plus[0] != minus[0]) {
            probe.vector = plus[0];
            probe.minus = minus[0];
        }
    }
    return probe;
}

SpiceSettings read_spice(const ScenarioReader& s, const LibraryDescription& library)
{
    SpiceSettings spice;
    const auto netlist = s.path("spice", "netlist");
    if (!netlist) {
        s.fail("spice", "netlist", "missing (needed by plant.kind = \"spice\": the circuit's netlist file)");
    }
    spice.netlist = *netlist;
    spice.netlist_origin = s.where("spice", "netlist") + ": spice.netlist";
    const bool mapped = s.has("spice", "source") || s.has("spice", "sources");
    spice.sources.push_back(read_gate_source(s, "gate_a", "vgate_a", library.gates[0], mapped));
    spice.sources.push_back(read_gate_source(s, "gate_b", "vgate_b", library.gates[1], mapped));
    read_output_sources(s, spice, library.widths);
    check_sources(spice);
    read_probes(s, spice);
    read_params(s, spice);
    spice.watchdog = finite_number(s, "spice", "watchdog", spice.watchdog);
    require(s, spice.watchdog > 0.0, "spice", "watchdog", "must be > 0 s, got " + shortest(spice.watchdog));
    return spice;
}

std::optional<std::size_t> find_spice_probe(const std::vector<SpiceProbe>& probes, const std::string& written)
{
    return find_measured(probes, spice_probe(written, ""));
}

std::optional<std::string> plant_step_signal(const PlantSettings& plant, const SpiceSettings& spice, const std::string& name)
{
    if (plant.kind == PlantKind::spice) {
        const std::optional<std::size_t> found = find_spice_probe(spice.probes, name);
        if (!found) {
            return std::nullopt;
        }
        // The step record's places of the probes: il, second_state, then more_probes.
        return *found == 0 ? "iL" : *found == 1 ? "vC" : "probe" + std::to_string(*found);
    }
    const char* second = plant.kind == PlantKind::rlc ? "vC" : plant.kind == PlantKind::dcmotor ? "speed" : "";
    if (name == "iL" || name == "vab" || (*second != '\0' && name == second)) {
        return name;
    }
    return std::nullopt;
}

std::string plant_signals_named(const PlantSettings& plant, const SpiceSettings& spice)
{
    if (plant.kind == PlantKind::spice) {
        std::string names;
        for (const SpiceProbe& p : spice.probes) {
            names += (names.empty() ? "\"" : ", \"") + p.signal() + "\"" + (p.name.empty() ? "" : " (" + p.written + ")");
        }
        return "a signal of the spice plant, a probe the run records: " + names +
               " (spice.trace and [spice.probes] give them; a netlist has no iL or vab of simhost's)";
    }
    const char* second = plant.kind == PlantKind::rlc ? ", \"vC\"" : plant.kind == PlantKind::dcmotor ? ", \"speed\"" : "";
    return fmt::format("a signal of the {} plant, \"iL\", \"vab\"{}", plant_kind_name(plant.kind), second);
}

void wire_spice_probes(const ScenarioReader& s, Scenario& sc)
{
    for (std::size_t i = 0; i < sc.wiring.inputs.size(); ++i) {
        InputWire& wire = sc.wiring.inputs[i];
        if (wire.feed != InputFeed::plant_probe) {
            continue;
        }
        const std::optional<std::size_t> found = find_spice_probe(sc.spice.probes, wire.parameter);
        require(s, found.has_value(), "wiring", input_slot_name(static_cast<int>(i)),
                "\"" + wire.parameter +
                    "\" is no feed: expected \"reference\", \"sensor\", \"sensor.NAME\", \"clock\", \"time\", \"param.NAME\" "
                    "or " + plant_signals_named(sc.plant, sc.spice));
        wire.probe = *found;
    }
}
