// trace.vcd: the library's outputs as a value-change dump. The two gate signals are 1-bit
// wires, the outputs that hold whole numbers 32-bit integers, the others 64-bit reals. Only
// changes are written, so the file grows with the number of changes, not of steps.
#pragma once

#include "scenario/library_description.h"
#include "simuser.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

struct VcdSignal {
    enum Kind { wire, integer, real };
    std::string name;  // made a valid VCD name: see vcd_name
    Kind kind = real;
    int output = 0;    // which output, 0 .. the library's outputs - 1
};

// The variables of a library's trace.vcd: its two gate signals as wires, then the outputs
// that hold whole numbers as integers, then the others as reals, each in slot order.
std::vector<VcdSignal> vcd_signals(const LibraryDescription& library);

// name as a VCD variable name: letters, digits and _ are kept, any other byte becomes _, and
// a leading digit gets a _ before it.
std::string vcd_name(const std::string& name);

// The time unit of a run's trace.vcd and the ticks of one step in it.
struct VcdTimescale {
    const char* name;  // "1 ns"
    double ticks_per_step;
};

class VcdWriter {
public:
    // The unit for steps 0 .. steps of dt: the coarsest of s, ms, us, ns, ps and fs that
    // gives every step at least 1000 ticks, or, when the last time stamp would not fit that
    // way, the finest coarser one that gives each step at least one tick and where it fits.
    // A stamp fits below 2^53, where every stamp is a whole number exactly and steps never
    // share one. Throws std::domain_error when no unit separates the steps (dt below 1 fs)
    // or none holds the last stamp.
    static VcdTimescale timescale(double dt, std::int64_t steps);

    // The time unit as timescale(dt, steps) picks it. The signals are declared in their
    // order; two that come out with the same VCD name are told apart by their output's slot
    // name. Throws std::runtime_error (and std::domain_error as timescale does).
    VcdWriter(const std::filesystem::path& file, double dt, std::int64_t steps, std::vector<VcdSignal> signals);
    ~VcdWriter();
    VcdWriter(const VcdWriter&) = delete;
    VcdWriter& operator=(const VcdWriter&) = delete;

    void add(std::int64_t k, const double (&out)[MAX_OUTPUTS])
    {
        if (k != 0 && !changed(out)) {
            return;
        }
        write_change(k, out);
    }

    // Marks the end of the run (end_step steps) and closes; throws std::runtime_error.
    void close(std::int64_t end_step);
    const char* unit() const { return unit_name_; }

private:
    // The same value for the dump: equal, or both NaN (a wire's x stays x).
    static bool same(double a, double b) { return a == b || (a != a && b != b); }
    static char bit(double v) { return v == 0.0 ? '0' : (v == 1.0 ? '1' : 'x'); }
    bool same_value(const VcdSignal& signal, double v, double last) const
    {
        return signal.kind == VcdSignal::wire ? bit(v) == bit(last) : same(v, last);
    }
    bool changed(const double (&out)[MAX_OUTPUTS]) const
    {
        for (std::size_t i = 0; i < signals_.size(); ++i) {
            if (!same_value(signals_[i], out[signals_[i].output], last_[i])) {
                return true;
            }
        }
        return false;
    }
    void write_change(std::int64_t k, const double (&out)[MAX_OUTPUTS]);
    void write(const std::string& text);
    void flush_when_full();

    std::filesystem::path file_;
    std::FILE* stream_ = nullptr;
    double ticks_per_step_ = 1.0;
    const char* unit_name_ = "1 s";
    std::vector<VcdSignal> signals_;
    std::string codes_;  // each signal's identifier code in the dump, one character
    std::array<double, MAX_OUTPUTS> last_{};  // per signal, the value last written
    std::string pending_;
};
