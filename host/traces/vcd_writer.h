// trace.vcd: PWM1, PWM2 and contador as a value-change dump. Only changes are written, so
// the file grows with the number of edges, not of steps.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

class VcdWriter {
public:
    // dt chooses the time unit: the coarsest power of ten that still gives every step at
    // least 1000 ticks. Throws std::runtime_error.
    VcdWriter(const std::filesystem::path& file, double dt);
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
