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
    labels.output_axes = {"", "", ""};
    for (std::size_t i = 0; i < library.plot.size() && i < labels.output_axes.size(); ++i) {
        const int slot = library.plot[i];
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
    labels.one_gate = library.one_gate;
    labels.gates = library.one_gate ? output(a).name : output(a).name + " over " + output(b).name;
    if (library.one_gate) {
        labels.keys[3].clear();
    }
    labels.gate_a = output(a).name;
    if (!input(1).unit.empty()) {
        labels.measured = with_unit(input(1));
    }
}
