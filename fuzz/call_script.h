// Turns a fuzz input into a sequence of host calls.
//
//   input  := start call*
//   start  := 1 byte [value]; with bit 7 set, the counter starts from start_counters[bits 0-3]
//             instead of 0, counting down if bit 4 is set; with bit 5 set too, uc starts
//             from the value that follows (only where the state can be set)
//   call   := op [dt] [ref] [meas] [fcpu] [time]
//   op     := bit 0 new dt, bit 1 new reference, bit 2 new measured value, bit 3 new Fcpu,
//             bit 4 explicit time (otherwise time advances by dt),
//             bits 5-7 how many times the call repeats (repeat_counts)
//   value  := selector byte, then by its top two bits:
//             00 interesting_values[low 6 bits]
//             01 that value moved by a signed byte's worth of ulps
//             10 sign * mantissa * 10^k from three bytes, |x| in [1e-10, 1e10)
//             11 eight raw bytes
//             except that for dt, 10 reads a further value q and makes dt = (4992 / Fcpu) / q,
//             so that the quotient that gives Ncont lands on or next to q
//
// Inputs that are not given keep their previous value; the script starts in normal running
// (Fcpu 1e6 Hz, dt 6.24e-4 s, reference 1, measured 0.5), so all-zero bytes are plain calls.
// A missing byte reads as 0.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

namespace fuzz {

inline double from_bits(std::uint64_t bits)
{
    double x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

// Values at the edges of the arithmetic and of normal running.
inline const std::array<double, 64> interesting_values = {
    0.0, -0.0, 1.0, -1.0, 0.5, -0.5, 2.0, -2.0,
    3.0, 0.7, -0.7, 2.7, 3.5, -3.5, 10.0, -10.0,
    1e6, 8e6, 4e7, 150e6, -1e6, 4992.0, 1e9, 1e3,
    6.24e-4, 1e-4, 6.24e-6, 1e-9, 1.664e-7, 4.992e-3, 2.496e-3, 1.664e-3,
    1.248e-3, 5.546666666666667e-4, 3.12e-4, -6.24e-4, 0.1, 1e-300, 1e300, 4.992e-9,
    std::numeric_limits<double>::min(), std::numeric_limits<double>::denorm_min(),
    -std::numeric_limits<double>::denorm_min(), 1e-320,
    std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
    std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
    from_bits(0x7ff8000000000000), from_bits(0xfff8000000000000),   // quiet NaNs, both signs
    from_bits(0x7ff8000000000123), from_bits(0x7ff0000000000001),   // NaN payload, signalling NaN
    2147483647.0, 2147483648.0, -2147483648.0, -2147483649.0,
    2147483647.5, -2147483648.5, 1073741824.0, 4294967296.0,
    0.25, 1.5, 12.0, -8.0,
};

// Counter positions a run can only reach after ~2^31 calls, to start from directly.
inline constexpr std::array<std::int32_t, 16> start_counters = {
    2147483647, 2147483646, 2147483643, -2147483647 - 1, -2147483647, -2147483645, -5, -1,
    1, 2, 3, 4, 5, 1073741823, -1073741824, 100,
};

inline constexpr std::array<int, 8> repeat_counts = {1, 2, 3, 4, 7, 16, 100, 1000};

// More calls than this in one input are not made, so one input stays cheap.
inline constexpr long max_calls_per_input = 1L << 16;

struct Start {
    std::int32_t counter;
    std::int32_t direction;
    std::optional<double> uc;
};

struct Call {
    double time;
    double dt;
    double in[3];  // reference, measured value, Fcpu
    int repeat;
};

class CallScript {
public:
    CallScript(const std::uint8_t* data, std::size_t size) : p_(data), left_(size)
    {
        const std::uint8_t s = byte();
        if (s & 0x80) {
            start_ = Start{start_counters[s & 0x0f], (s & 0x10) ? -1 : +1, std::nullopt};
            if (s & 0x20) start_->uc = value();
        }
    }

    // Where the counter starts, if the input asks for a start other than a fresh load.
    std::optional<Start> start() const { return start_; }

    // The next call, or false when the input is used up.
    bool next(Call& call)
    {
        if (left_ == 0) return false;
        const std::uint8_t op = byte();
        std::optional<double> quotient;
        if (op & 0x01) {
            if ((peek() >> 6) == 2) {
                byte();
                quotient = value();
            } else {
                current_.dt = value();
            }
        }
        if (op & 0x02) current_.in[0] = value();
        if (op & 0x04) current_.in[1] = value();
        if (op & 0x08) current_.in[2] = value();
        if (quotient) current_.dt = (4992.0 / current_.in[2]) / *quotient;
        current_.time = (op & 0x10) ? value() : current_.time + current_.dt;
        current_.repeat = repeat_counts[op >> 5];
        call = current_;
        return true;
    }

private:
    std::uint8_t peek() const { return left_ == 0 ? 0 : *p_; }

    std::uint8_t byte()
    {
        if (left_ == 0) return 0;
        --left_;
        return *p_++;
    }

    double value()
    {
        const std::uint8_t s = byte();
        switch (s >> 6) {
        case 0:
            return interesting_values[s & 63];
        case 1: {
            double x = interesting_values[s & 63];
            const auto ulps = static_cast<std::int8_t>(byte());
            const double toward = ulps < 0 ? -std::numeric_limits<double>::infinity()
                                           : std::numeric_limits<double>::infinity();
            for (int k = 0; k < std::abs(static_cast<int>(ulps)); ++k) x = std::nextafter(x, toward);
            return x;
        }
        case 2: {
            const std::uint8_t hi = byte(), lo = byte(), e = byte();
            const double mantissa = 1.0 + ((hi << 8) | lo) / 65536.0 * 9.0;  // [1, 10)
            const double x = mantissa * std::pow(10.0, (e & 0x7f) % 20 - 10);
            return (e & 0x80) ? -x : x;
        }
        default: {
            std::uint64_t bits = 0;
            for (int k = 0; k < 8; ++k) bits = (bits << 8) | byte();
            return from_bits(bits);
        }
        }
    }

    const std::uint8_t* p_;
    std::size_t left_;
    std::optional<Start> start_;
    Call current_{0.0, 6.24e-4, {1.0, 0.5, 1e6}, 1};
};

}  // namespace fuzz
