#include "traces/vcd_writer.h"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <iterator>
#include <stdexcept>

namespace {

struct TimeUnit {
    const char* name;
    double seconds;
};
constexpr TimeUnit UNITS[] = {{"1 s", 1.0},    {"1 ms", 1e-3},  {"1 us", 1e-6},
                              {"1 ns", 1e-9},  {"1 ps", 1e-12}, {"1 fs", 1e-15}};

std::runtime_error write_error(const std::filesystem::path& file, int error)
{
    return std::runtime_error(file.string() + ": cannot write: " + std::strerror(error));
}

// The counter as a 32-bit binary vector, or x when out6 is not a 32-bit integer.
std::string counter_value(double v)
{
    if (!(v >= -2147483648.0 && v <= 2147483647.0) || v != std::trunc(v)) {
        return "bx";
    }
    const auto bits = static_cast<std::uint32_t>(static_cast<std::int32_t>(v));
    std::string text = "b";
    bool leading = true;
    for (int i = 31; i >= 0; --i) {
        const bool one = ((bits >> i) & 1u) != 0;
        if (one || !leading || i == 0) {
            text += one ? '1' : '0';
            leading = false;
        }
    }
    return text;
}

}  // namespace

VcdTimescale VcdWriter::timescale(double dt, std::int64_t steps)
{
    constexpr double EXACT = 9007199254740992.0;  // 2^53
    constexpr int FINEST = static_cast<int>(std::size(UNITS)) - 1;
    int preferred = FINEST;
    for (int i = 0; i <= FINEST; ++i) {
        if (dt / UNITS[i].seconds >= 1000.0) {
            preferred = i;
            break;
        }
    }
    const double last = static_cast<double>(steps);
    for (int i = preferred; i >= 0 && dt / UNITS[i].seconds >= 1.0; --i) {
        const double ticks = dt / UNITS[i].seconds;
        if (last * ticks < EXACT) {
            return {UNITS[i].name, ticks};
        }
    }
    if (dt / UNITS[FINEST].seconds < 1.0) {
        throw std::domain_error(fmt::format("dt = {} s is shorter than 1 fs, the finest time unit of a value-change "
                                            "dump: its steps would share time stamps",
                                            dt));
    }
    throw std::domain_error(fmt::format("{} steps of dt = {} s are too many for its time stamps: the last would not "
                                        "fit in any time unit that separates the steps",
                                        steps, dt));
}

VcdWriter::VcdWriter(const std::filesystem::path& file, double dt, std::int64_t steps) : file_(file)
{
    const VcdTimescale scale = timescale(dt, steps);
    unit_name_ = scale.name;
    ticks_per_step_ = scale.ticks_per_step;
    stream_ = std::fopen(file.string().c_str(), "wb");
    if (stream_ == nullptr) {
        throw write_error(file_, errno);
    }
    pending_.reserve(1 << 16);
    write(std::string("$version simhost $end\n$timescale ") + unit_name_ +
          " $end\n"
          "$scope module simuser $end\n"
          "$var wire 1 ! PWM1 $end\n"
          "$var wire 1 \" PWM2 $end\n"
          "$var integer 32 # contador $end\n"
          "$upscope $end\n"
          "$enddefinitions $end\n");
}

VcdWriter::~VcdWriter()
{
    if (stream_ != nullptr) {
        std::fclose(stream_);
    }
}

void VcdWriter::write(const std::string& text)
{
    pending_ += text;
    if (pending_.size() >= (1u << 16)) {
        if (std::fwrite(pending_.data(), 1, pending_.size(), stream_) != pending_.size()) {
            throw write_error(file_, errno);
        }
        pending_.clear();
    }
}

void VcdWriter::write_change(std::int64_t k, char b1, char b2, double contador)
{
    const double tick = std::round(static_cast<double>(k) * ticks_per_step_);
    std::string text = fmt::format("#{}\n", static_cast<long long>(tick));
    if (k == 0) {
        text += "$dumpvars\n";
    }
    if (k == 0 || b1 != pwm1_) {
        text += b1;
        text += "!\n";
    }
    if (k == 0 || b2 != pwm2_) {
        text += b2;
        text += "\"\n";
    }
    if (k == 0 || !same_counter(contador)) {
        text += counter_value(contador);
        text += " #\n";
    }
    if (k == 0) {
        text += "$end\n";
    }
    pwm1_ = b1;
    pwm2_ = b2;
    counter_ = contador;
    write(text);
}

void VcdWriter::close(std::int64_t end_step)
{
    if (stream_ == nullptr) {
        return;
    }
    pending_ += fmt::format("#{}\n", static_cast<long long>(std::round(static_cast<double>(end_step) * ticks_per_step_)));
    if (!pending_.empty() && std::fwrite(pending_.data(), 1, pending_.size(), stream_) != pending_.size()) {
        throw write_error(file_, errno);
    }
    pending_.clear();
    std::FILE* stream = stream_;
    stream_ = nullptr;
    if (std::fclose(stream) != 0) {
        throw write_error(file_, errno);
    }
}
