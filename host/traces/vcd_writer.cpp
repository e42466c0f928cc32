/*
 * Writes selected outputs of a run as a text dump that holds a time stamp and the new values
 * wherever something changed. vcd_signals() picks the variables, and the constructor chooses a
 * time unit, makes the names unique and declares each under a one-character code. After that add()
 * compares each step with last_ and calls write_change() when needed, which appends to pending_;
 * the text goes to the file in large pieces. Step 0 has to come first, since it writes every
 * signal and so fills last_, and close() has to come at the end to write what is still pending.
 */
#include "traces/vcd_writer.h"

#include "text/numbers.h"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <iterator>
#include <set>
#include <stdexcept>

namespace {

struct TimeUnit {
    const char* name;
    double seconds;
};
// Ordered from coarse to fine, which timescale() relies on: a lower index is a coarser unit.
constexpr TimeUnit UNITS[] = {{"1 s", 1.0},    {"1 ms", 1e-3},  {"1 us", 1e-6},
                              {"1 ns", 1e-9},  {"1 ps", 1e-12}, {"1 fs", 1e-15}};

std::runtime_error write_error(const std::filesystem::path& file, int error)
{
    return std::runtime_error(file.string() + ": cannot write: " + std::strerror(error));
}

// Appends a 32-bit binary vector, or x when v is not a 32-bit integer.
void append_integer(std::string& text, double v)
{
    text += 'b';
    // Written as a negated range so that NaN, which fails both comparisons, ends up as x. The
    // range also has to hold before the cast below, which is undefined for a value that does not
    // fit.
    if (!(v >= -2147483648.0 && v <= 2147483647.0) || v != std::trunc(v)) {
        text += 'x';
        return;
    }
    // Negative values come out in two's complement: -1 is 32 ones.
    const auto bits = static_cast<std::uint32_t>(static_cast<std::int32_t>(v));
    int top = 31;
    // Leading zeros are dropped, as readers extend a shorter vector on the left: 5 is written
    // b101. Stopping at bit 0 leaves one digit for zero, b0.
    while (top > 0 && ((bits >> top) & 1u) == 0) {
        --top;
    }
    for (int i = top; i >= 0; --i) {
        text += ((bits >> i) & 1u) != 0 ? '1' : '0';
    }
}

// Appends a real in its shortest round-trip form; NaN and the infinities as nan, inf and
// -inf, which readers of the dump parse as such.
void append_real(std::string& text, double v)
{
    text += 'r';
    if (std::isfinite(v)) {
        text += shortest(v);
    } else {
        text += v != v ? "nan" : v > 0 ? "inf" : "-inf";
    }
}

}  // namespace

std::vector<VcdSignal> vcd_signals(const LibraryDescription& library)
{
    std::vector<VcdSignal> signals;
    // A gate is a wire only where it drives something (not gate B on a netlist of one switch).
    for (std::size_t g = 0; g < 2; ++g) {
        const int gate = library.gates[g];
        // A gate that drives nothing is not lost: the loops below list it as an ordinary integer
        // or real.
        if (library.drives[g]) {
            signals.push_back({library.out[static_cast<std::size_t>(gate)].name, VcdSignal::wire, gate});
        }
    }
    for (const auto kind : {VcdSignal::integer, VcdSignal::real}) {
        for (int i = 0; i < library.widths.outputs; ++i) {
            const SignalInfo& out = library.out[static_cast<std::size_t>(i)];
            const bool gate = (i == library.gates[0] && library.drives[0]) || (i == library.gates[1] && library.drives[1]);
            if (!gate && out.integer == (kind == VcdSignal::integer)) {
                signals.push_back({out.name, kind, i});
            }
        }
    }
    return signals;
}

std::string vcd_name(const std::string& name)
{
    std::string text;
    // An empty name becomes "_", and "2nd stage" becomes "_2nd_stage".
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) {
        text += '_';
    }
    for (const char c : name) {
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        text += kept ? c : '_';
    }
    return text;
}

VcdTimescale VcdWriter::timescale(double dt, std::int64_t steps)
{
    constexpr double EXACT = 9007199254740992.0;  // 2^53
    constexpr int FINEST = static_cast<int>(std::size(UNITS)) - 1;
    int preferred = FINEST;
    for (int i = 0; i <= FINEST; ++i) {
        // The first hit is the coarsest unit with enough resolution. For dt = 2 us that is ns,
        // with 2000 ticks a step; if no unit reaches 1000, the finest one stays preferred.
        if (dt / UNITS[i].seconds >= 1000.0) {
            preferred = i;
            break;
        }
    }
    const double last = static_cast<double>(steps);
    // Walks towards coarser units, trading resolution for range. With dt = 2 us, 1e13 steps would
    // need 2e16 ns, above 2^53, so us is taken with 2 ticks a step.
    for (int i = preferred; i >= 0 && dt / UNITS[i].seconds >= 1.0; --i) {
        const double ticks = dt / UNITS[i].seconds;
        if (last * ticks < EXACT) {
            return {UNITS[i].name, ticks};
        }
    }
    // Both failures end up here; this test tells a step that is too short from a run that is too
    // long.
    if (dt / UNITS[FINEST].seconds < 1.0) {
        throw std::domain_error(fmt::format("dt = {} s is shorter than 1 fs, the finest time unit of a value-change "
                                            "dump: its steps would share time stamps",
                                            dt));
    }
    throw std::domain_error(fmt::format("{} steps of dt = {} s are too many for its time stamps: the last would not "
                                        "fit in any time unit that separates the steps",
                                        steps, dt));
}

VcdWriter::VcdWriter(const std::filesystem::path& file, double dt, std::int64_t steps, std::vector<VcdSignal> signals)
    : file_(file), signals_(std::move(signals))
{
    // last_ has a fixed number of slots and is indexed by signal, so more signals would run past
    // its end.
    if (signals_.size() > last_.size()) {
        throw std::logic_error("trace.vcd holds at most one variable per output");
    }
    // Done before the file is opened, so a step or length that no unit can hold throws without
    // truncating an existing file.
    const VcdTimescale scale = timescale(dt, steps);
    unit_name_ = scale.name;
    ticks_per_step_ = scale.ticks_per_step;
    stream_ = std::fopen(file.string().c_str(), "wb");
    if (stream_ == nullptr) {
        throw write_error(file_, errno);
    }
    pending_.reserve(1 << 16);
    std::string header = std::string("$version simhost $end\n$timescale ") + unit_name_ +
                         " $end\n"
                         "$scope module simuser $end\n";
    std::set<std::string> taken;
    for (std::size_t i = 0; i < signals_.size(); ++i) {
        VcdSignal& signal = signals_[i];
        signal.name = vcd_name(signal.name);
        // Different names can become equal once cleaned: "a.b" and "a_b" both give a_b, and the
        // second, if it is output 3, is declared as a_b_out3.
        if (!taken.insert(signal.name).second) {
            signal.name += "_out" + std::to_string(signal.output);
            taken.insert(signal.name);
        }
        // Codes count up from '!', the first printable character after the space: '!', '"', '#'
        // and so on, in the order of the signals.
        codes_ += static_cast<char>('!' + i);
        // Indexed by the signal's kind, so the order has to match the enum: wire, integer, real.
        static const char* const declarations[] = {"wire 1", "integer 32", "real 64"};
        header += fmt::format("$var {} {} {} $end\n", declarations[signal.kind], codes_.back(), signal.name);
    }
    write(header + "$upscope $end\n$enddefinitions $end\n");
}

VcdWriter::~VcdWriter()
{
    // Only reached with an open stream when close() did not finish; text still in pending_ is not
    // written here.
    if (stream_ != nullptr) {
        std::fclose(stream_);
    }
}

void VcdWriter::write(const std::string& text)
{
    pending_ += text;
    flush_when_full();
}

void VcdWriter::flush_when_full()
{
    // The threshold equals the capacity reserved in the constructor, so pending_ seldom has to
    // grow; clear() keeps its storage for the next piece.
    if (pending_.size() >= (1u << 16)) {
        if (std::fwrite(pending_.data(), 1, pending_.size(), stream_) != pending_.size()) {
            throw write_error(file_, errno);
        }
        pending_.clear();
    }
}

// Straight into the pending text: a change is written at nearly every step.
void VcdWriter::write_change(std::int64_t k, const double (&out)[MAX_OUTPUTS])
{
    // Ticks per step need not be whole: at 2500.4, step 2 is stamped 5001. Rounding the product,
    // not adding up rounded steps, keeps errors from accumulating, and at least one tick per step
    // keeps the stamps distinct.
    const double tick = std::round(static_cast<double>(k) * ticks_per_step_);
    pending_ += '#';
    fmt::format_to(std::back_inserter(pending_), "{}", static_cast<long long>(tick));
    pending_ += '\n';
    // The first step is a full snapshot of initial values, so the comparison with last_ is
    // skipped: it holds only zeros so far.
    if (k == 0) {
        pending_ += "$dumpvars\n";
    }
    for (std::size_t i = 0; i < signals_.size(); ++i) {
        const VcdSignal& signal = signals_[i];
        const double v = out[signal.output];
        if (k != 0 && same_value(signal, v, last_[i])) {
            continue;
        }
        switch (signal.kind) {
        case VcdSignal::wire: pending_ += bit(v); break;
        case VcdSignal::integer:
            append_integer(pending_, v);
            // A vector or real needs a space before its code, while a wire's single digit is
            // followed by it directly.
            pending_ += ' ';
            break;
        case VcdSignal::real:
            append_real(pending_, v);
            pending_ += ' ';
            break;
        }
        pending_ += codes_[i];
        pending_ += '\n';
        // Updated only for what was written, so that add() compares with what a reader of the dump
        // currently sees.
        last_[i] = v;
    }
    if (k == 0) {
        pending_ += "$end\n";
    }
    flush_when_full();
}

void VcdWriter::close(std::int64_t end_step)
{
    if (stream_ == nullptr) {
        return;
    }
    // A bare stamp without changes: the last values then extend to the end of the run and not just
    // to the last change.
    pending_ += fmt::format("#{}\n", static_cast<long long>(std::round(static_cast<double>(end_step) * ticks_per_step_)));
    if (!pending_.empty() && std::fwrite(pending_.data(), 1, pending_.size(), stream_) != pending_.size()) {
        throw write_error(file_, errno);
    }
    pending_.clear();
    std::FILE* stream = stream_;
    // Given up before fclose(), which ends the stream even when it fails, so the destructor cannot
    // close it again and a second close() returns at once.
    stream_ = nullptr;
    if (std::fclose(stream) != 0) {
        throw write_error(file_, errno);
    }
}
