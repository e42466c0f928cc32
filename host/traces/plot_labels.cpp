#include "traces/plot_labels.h"

void label_signals(const LibraryDescription& library, PlotLabels& labels)
{
    auto input = [&](int i) { return library.in[static_cast<std::size_t>(i)]; };
    auto output = [&](int i) { return library.out[static_cast<std::size_t>(i)]; };
    const int a = library.gates[0];
    const int b = library.gates[1];
    labels.keys = {with_slot(input(0), input_slot_name(0)),  with_slot(input(1), input_slot_name(1)),
                   with_slot(output(a), output_slot_name(a)), with_slot(output(b), output_slot_name(b)),
                   with_slot(output(6), output_slot_name(6)), with_slot(output(2), output_slot_name(2)),
                   with_slot(output(7), output_slot_name(7))};
    labels.gates = output(a).name + " over " + output(b).name;
    labels.gate_a = output(a).name;
    labels.counter = with_unit(output(6));
    labels.left = with_unit(output(2));
    labels.right = with_unit(output(7));
    if (!input(1).unit.empty()) {
        labels.measured = with_unit(input(1));
    }
}
