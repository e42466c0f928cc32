/*
 * Translates between the names in module.plot and the single int that stands for each drawn
 * signal, whose range tells its kind: output slots lowest, then plant signals, probes, inputs and
 * unresolved entries. Reading happens before the plant is known, so a name not recognised here
 * becomes a placeholder. load_scenario later turns it into a probe number and fills
 * library.plot_probes, after which the overloads taking the library can name it.
 */
#include "scenario/plot_outputs.h"

#include "scenario/scenario_reader.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>

namespace {

const std::vector<int> OUR_PLOT_OUTPUTS = {6, 2, 7};

const char* const EXAMPLE = "[\"out6\", \"out2\", \"out7\"]";

struct PlantSignal {
    const char* name;
    int signal;
    const char* unit;
};
constexpr PlantSignal PLANT_SIGNALS[] = {
    {"iL", PLOT_IL, "A"}, {"vab", PLOT_VAB, "V"}, {"vC", PLOT_VC, "V"}, {"speed", PLOT_SPEED, "rad/s"}};

std::optional<int> plot_signal(const std::string& text)
{
    for (const PlantSignal& p : PLANT_SIGNALS) {
        if (text == p.name) {
            return p.signal;
        }
    }
    // An input is shifted clear of the other ranges, so "in2" becomes 202, while an output keeps
    // its bare slot number. The widest slots are accepted here; the caller checks them against the
    // library's widths.
    if (const auto in = input_slot(text)) {
        return PLOT_INPUT + *in;
    }
    return output_slot(text);
}

}  // namespace

std::string plot_signal_name(int signal)
{
    for (const PlantSignal& p : PLANT_SIGNALS) {
        if (signal == p.signal) {
            return p.name;
        }
    }
    // Only inputs and outputs may reach this line: a probe's number lies between the two ranges
    // and needs the overload that takes the library.
    return signal >= PLOT_INPUT ? input_slot_name(signal - PLOT_INPUT) : output_slot_name(signal);
}

std::string plot_signal_unit(int signal)
{
    for (const PlantSignal& p : PLANT_SIGNALS) {
        if (signal == p.signal) {
            return p.unit;
        }
    }
    return {};
}

namespace {

// The entry of library.plot that is this probe's; none.
const std::pair<std::string, std::string>* plot_probe(int signal, const LibraryDescription& library)
{
    // plot_probes runs parallel to plot but stays empty until the plant is known, hence both
    // bounds. An empty name marks an entry that is no probe.
    for (std::size_t i = 0; i < library.plot.size() && i < library.plot_probes.size(); ++i) {
        if (library.plot[i] == signal && !library.plot_probes[i].first.empty()) {
            return &library.plot_probes[i];
        }
    }
    return nullptr;
}

}  // namespace

std::string plot_signal_name(int signal, const LibraryDescription& library)
{
    const auto* probe = plot_probe(signal, library);
    return probe != nullptr ? probe->first : plot_signal_name(signal);
}

std::string plot_signal_unit(int signal, const LibraryDescription& library)
{
    const auto* probe = plot_probe(signal, library);
    return probe != nullptr ? probe->second : plot_signal_unit(signal);
}

std::vector<int> default_plot_outputs(const LibraryDescription& library)
{
    // Our controller's outputs where the library has them.
    std::vector<int> ours;
    // A library of 3 outputs keeps only out2 of the three, and one of 2 outputs keeps none.
    std::copy_if(OUR_PLOT_OUTPUTS.begin(), OUR_PLOT_OUTPUTS.end(), std::back_inserter(ours),
                 [&](int i) { return i < library.widths.outputs; });
    if (library.ours) {
        return ours;
    }
    std::vector<int> outputs;
    for (int i = 0; i < library.widths.outputs && outputs.size() < MAX_PLOT_OUTPUTS; ++i) {
        // A gate that drives no source counts as an ordinary output. load_scenario calls this
        // function again once a netlist has settled drives, since the first call sees both as
        // true.
        const bool gate = (i == library.gates[0] && library.drives[0]) || (i == library.gates[1] && library.drives[1]);
        if (library.out[static_cast<std::size_t>(i)].described && !gate) {
            outputs.push_back(i);
        }
    }
    return outputs.empty() ? ours : outputs;
}

std::vector<int> read_plot_outputs(const ScenarioReader& s, const LibraryDescription& library)
{
    const toml::node* node = s.find("module", "plot");
    if (node == nullptr) {
        return default_plot_outputs(library);
    }
    // The lines below dereference list, so they count on s.fail not returning.
    const toml::array* list = node->as_array();
    if (list == nullptr) {
        s.fail("module", "plot",
               std::string("expected an array of at most three outputs, e.g. ") + EXAMPLE + ", got " + type_name(*node));
    }
    if (list->size() > MAX_PLOT_OUTPUTS) {
        s.fail("module", "plot",
               "names " + std::to_string(list->size()) +
                   " outputs; at most 3 are drawn (panel 3, and panel 4's left and right axes)");
    }
    // Holds exactly one element per entry, in the array's order: the placeholders and the later
    // probe lookup both use the index to find the entry's text again.
    std::vector<int> outputs;
    for (std::size_t i = 0; i < list->size(); ++i) {
        const toml::node& entry = (*list)[i];
        const std::string which = "entry " + std::to_string(i + 1) + ": ";
        const auto* text = entry.as_string();
        if (text == nullptr) {
            s.fail("module", "plot", which + "expected an output such as \"out3\", got " + type_name(entry));
        }
        const auto slot = plot_signal(text->get());
        const std::string expected =
            which + "expected an output, out0 to out" + std::to_string(library.widths.outputs - 1) + ", got \"" + text->get() + "\"";
        if (!slot) {
            // Perhaps a netlist's probe: load_scenario finds it or refuses it once the plant is known.
            outputs.push_back(PLOT_NAMED + static_cast<int>(i));
            continue;
        }
        if (*slot == PLOT_INPUT || *slot == PLOT_INPUT + 1) {
            s.fail("module", "plot", expected + ": panel 1 draws in0 and in1 already (an input past them may be named)");
        }
        // Plant signals and inputs are numbered above MAX_OUTPUTS, so the first test confines this
        // check to outputs.
        if (*slot < MAX_OUTPUTS && *slot >= library.widths.outputs) {
            s.fail("module", "plot", which + output_slot_past(*slot, library.widths));
        }
        if (*slot >= PLOT_INPUT && *slot - PLOT_INPUT >= library.widths.inputs) {
            s.fail("module", "plot", which + input_slot_past(*slot - PLOT_INPUT, library.widths));
        }
        // Positions are reported from 1: out6, out2, out6 fails with entries 1 and 3.
        if (const auto seen = std::find(outputs.begin(), outputs.end(), *slot); seen != outputs.end()) {
            s.fail("module", "plot",
                   "\"" + text->get() + "\" is named twice (entries " + std::to_string(seen - outputs.begin() + 1) +
                       " and " + std::to_string(i + 1) + ")");
        }
        outputs.push_back(*slot);
    }
    // An empty array comes back empty and does not fall back to the default.
    return outputs;
}
