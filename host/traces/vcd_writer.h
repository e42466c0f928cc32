// trace.vcd: PWM1, PWM2 and contador as a value-change dump. Only changes are written, so
// the file grows with the number of edges, not of steps.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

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

    // The time unit as timescale(dt, steps) picks it. Throws std::runtime_error (and
    // std::domain_error as timescale does).
    VcdWriter(const std::filesystem::path& file, double dt, std::int64_t steps);
    ~VcdWriter();
    VcdWriter(const VcdWriter&) = delete;
    VcdWriter& operator=(const VcdWriter&) = delete;

    void add(std::int64_t k, double pwm1, double pwm2, double contador)
    {
        const char b1 = bit(pwm1);
        const char b2 = bit(pwm2);
        if (k != 0 && b1 == pwm1_ && b2 == pwm2_ && same_counter(contador)) {
            return;
        }
        write_change(k, b1, b2, contador);
    }

    // Marks the end of the run (end_step steps) and closes; throws std::runtime_error.
    void close(std::int64_t end_step);
    const char* unit() const { return unit_name_; }

private:
    static char bit(double v) { return v == 0.0 ? '0' : (v == 1.0 ? '1' : 'x'); }
    bool same_counter(double v) const { return v == counter_ || (v != v && counter_ != counter_); }
    void write_change(std::int64_t k, char b1, char b2, double contador);
    void write(const std::string& text);

    std::filesystem::path file_;
    std::FILE* stream_ = nullptr;
    double ticks_per_step_ = 1.0;
    const char* unit_name_ = "1 s";
    char pwm1_ = 'x';
    char pwm2_ = 'x';
    double counter_ = 0.0;
    std::string pending_;
};
