/*
 * Turns the library's description into the plot's words: inputs, gates and drawn outputs each get
 * a key entry, and the drawn outputs an axis text as well. The entries follow the order in which
 * PlotCollector stores a step's values: in0, in1, the two gates, then up to three outputs.
 */
#include "traces/plot_labels.h"

#include "scenario/plot_outputs.h"

void label_signals(const LibraryDescription& library, PlotLabels& labels)
{
    auto input = [&](int i) { return library.in[static_cast<std::size_t>(i)]; };
    auto output = [&](int i) { return library.out[static_cast<std::size_t>(i)]; };
    const int a = library.gates[0];
    const int b = library.gates[1];
    labels.keys = {with_slot(input(0), input_slot_name(0)),   with_slot(input(1), input_slot_name(1)),
                   with_slot(output(a), output_slot_name(a)), with_slot(output(b), output_slot_name(b)),
                   "", "", ""};
    // Cleared so that a library drawing fewer than three outputs does not keep the default texts
    // of our controller.
    labels.output_axes = {"", "", ""};
    for (std::size_t i = 0; i < library.plot.size() && i < labels.output_axes.size(); ++i) {
        const int slot = library.plot[i];
        // Input codes must be caught first: they would also pass the plant signals' test below.
        if (slot >= PLOT_INPUT) {  // an input: as its [module] entry names it
            const int in = slot - PLOT_INPUT;
            labels.keys[4 + i] = with_slot(input(in), input_slot_name(in));
            labels.output_axes[i] = with_unit(input(in));
            continue;
        }
        if (slot >= MAX_OUTPUTS) {  // a plant signal: its name and unit
            const std::string name = plot_signal_name(slot, library);
            const std::string unit = plot_signal_unit(slot, library);
            labels.keys[4 + i] = name;
            labels.output_axes[i] = unit.empty() ? name : name + " (" + unit + ")";
            continue;
        }
        labels.keys[4 + i] = with_slot(output(slot), output_slot_name(slot));
        labels.output_axes[i] = with_unit(output(slot));
    }
    labels.drives = library.drives;
    labels.gates = library.drives[0] && library.drives[1] ? output(a).name + " over " + output(b).name
                   : library.drives[0]                    ? output(a).name
                   : library.drives[1]                    ? output(b).name
                                                          : "";
    // A gate that drives nothing loses its key entry, keys[2] or keys[3].
    for (std::size_t g = 0; g < 2; ++g) {
        if (!library.drives[g]) {
            labels.keys[2 + g].clear();
        }
    }
    labels.gate_a = output(a).name;
    if (!input(1).unit.empty()) {
        labels.measured = with_unit(input(1));
    }
}
