// What simhost guards around each call of simuser, so that a library cannot change the
// host's numbers:
//   - the floating-point control (rounding, precision, exception masks, flush-to-zero): the
//     library runs under the control it set for itself (in its constructor or an earlier
//     call), simhost's own arithmetic under simhost's; the two are swapped around the call
//     only when they differ, so that a library that leaves it alone costs a few
//     instructions a call (FloatingPointSwitch says which);
//   - the memory around in[] and out[]: the vectors lie on a page of their own between two
//     inaccessible pages (PageVectors; on Linux and on Windows alike), in[] at its start and
//     out[] at its end, so that a write before in[] or past out[] traps at once
//     (side/guard_trap.h reports it), and the rest of the page, which holds nothing of
//     simhost's, is checked: the word after in[] and the word before out[] after each call,
//     the whole page after the first call, every SWEEP_CALLS calls from there and after the
//     last. A write outside the vectors stops the run (the closed loop throws
//     VectorsOverrun, naming what was written where) instead of reaching the host's data.
//     GuardedVectors, guard words around the vectors checked after each call, is what the
//     Windows side had before the page; the benchmarks hold the two against each other.
#pragma once

#include "os/guard_pages.h"
#include "simuser.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if !defined(__i386__) && !defined(__x86_64__)
#include <cfenv>
#endif

// The floating-point control of the calling thread, without its status flags.
struct FloatingPointControl {
#if defined(__i386__) || defined(__x86_64__)
    std::uint32_t mxcsr = 0;  // SSE: rounding, exception masks, flush-to-zero, denormals-are-zero
    std::uint16_t x87 = 0;    // x87: precision, rounding, exception masks

    static FloatingPointControl current()
    {
        FloatingPointControl c;
        __asm__ volatile("stmxcsr %0" : "=m"(c.mxcsr));
        c.x87 = current_x87();
        c.mxcsr &= ~std::uint32_t{0x3f};  // the exception flags come and go with any arithmetic
        return c;
    }
    [[gnu::always_inline]] static std::uint16_t current_x87()
    {
        std::uint16_t cw = 0;
        __asm__ volatile("fnstcw %0" : "=m"(cw));
        return cw;
    }
    void load() const
    {
        std::uint32_t m = mxcsr;
        __asm__ volatile("ldmxcsr %0" : : "m"(m));
        __asm__ volatile("fldcw %0" : : "m"(x87));
    }
    bool operator==(const FloatingPointControl& o) const { return mxcsr == o.mxcsr && x87 == o.x87; }
#else
    int rounding = 0;
    static FloatingPointControl current() { return {std::fegetround()}; }
    void load() const { std::fesetround(rounding); }
    bool operator==(const FloatingPointControl& o) const { return rounding == o.rounding; }
#endif
};

// The SSE rounding as the arithmetic shows it, in one addition that the processor overlaps
// with whatever comes next (reading MXCSR costs a dozen cycles or more on some processors,
// as much as a whole call of a small controller): 1 + 3/4 ulp and -1 - 3/4 ulp side by side,
// which round apart under each of the four modes. The ones pass through an empty asm so that
// the compiler cannot fold the sums.
struct RoundingProbe {
#if defined(__SSE2__)
    __m128d sums = _mm_setzero_pd();
    [[gnu::always_inline]] static RoundingProbe now()
    {
        __m128d ones = _mm_set_pd(-1.0, 1.0);
        __asm__("" : "+x"(ones));
        return {_mm_add_pd(ones, _mm_set_pd(-0x1.8p-53, 0x1.8p-53))};
    }
    // A probe that no rounding shows: NaNs, unequal to every other.
    static RoundingProbe never() { return {_mm_set1_pd(std::numeric_limits<double>::quiet_NaN())}; }
    // The sums are finite: equal as numbers is equal in every bit.
    [[gnu::always_inline]] bool operator==(const RoundingProbe& o) const
    {
        return _mm_movemask_pd(_mm_cmpneq_pd(sums, o.sums)) == 0;
    }
#else
    double up = 0.0;
    double down = 0.0;
    [[gnu::always_inline]] static RoundingProbe now()
    {
        double one = 1.0;
        double minus_one = -1.0;
        double nudge = 0x1.8p-53;
        __asm__("" : "+x"(one), "+x"(minus_one), "+x"(nudge));
        return {one + nudge, minus_one - nudge};
    }
    static RoundingProbe never()
    {
        return {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()};
    }
    // Bit for bit: never()'s NaNs are unequal to every sum, which is finite.
    [[gnu::always_inline]] bool operator==(const RoundingProbe& o) const
    {
        return (std::bit_cast<std::uint64_t>(up) ^ std::bit_cast<std::uint64_t>(o.up)) == 0 &&
               (std::bit_cast<std::uint64_t>(down) ^ std::bit_cast<std::uint64_t>(o.down)) == 0 &&
               o.up == o.up;
    }
#endif
};

// simhost's floating-point control and the library's, swapped around each call: the library
// computes under the control it set for itself, simhost under its own. After each call the
// rounding is checked, and every FULL_CHECK_CALLS calls (and after any change) the whole
// control: a change of flush-to-zero, denormals-are-zero or the exception masks alone, which
// alter no result but those with subnormal numbers or traps, is found within that many calls.
// The x87 control word (precision, rounding) is checked after each call on 32-bit x86, where
// doubles come back from functions in x87 registers and the C library computes with them;
// on x86-64 simhost's arithmetic is all SSE, which the x87 word cannot change, and the word
// is checked with the whole control.
class FloatingPointSwitch {
public:
    static constexpr unsigned FULL_CHECK_CALLS = 16;
    static_assert((FULL_CHECK_CALLS & (FULL_CHECK_CALLS - 1)) == 0, "counted by masking");

    // Taken before the library is loaded: simhost's own control.
    FloatingPointSwitch()
        : host_(FloatingPointControl::current()), library_(host_), host_rounding_(RoundingProbe::now())
    {
    }

    // Right before the call: the library's control, when it is not simhost's. Whether it
    // was, for leave_library: only leave_library changes it, and the call cannot (the
    // compiler, which must assume the call may, need not read it again after it).
    [[gnu::always_inline]] bool enter_library() const
    {
        if (apart_) [[unlikely]] {
            library_.load();
            return true;
        }
        return false;
    }
    // Right after the call (and after loading): what the library left, and simhost's again.
    [[gnu::always_inline]] void leave_library() { leave_library(++calls_); }
    // The same after call number `call` of a loop that counts its calls from 1 itself.
    [[gnu::always_inline]] void leave_library(std::uint64_t call) { leave_library(call, apart_); }
    // The same, apart what enter_library answered before the call.
    [[gnu::always_inline]] void leave_library(std::uint64_t call, bool apart)
    {
        bool look = apart || !(RoundingProbe::now() == host_rounding_) || (call & (FULL_CHECK_CALLS - 1)) == 0;
#if defined(__i386__)
        look = look || FloatingPointControl::current_x87() != host_.x87;
#endif
        if (look) [[unlikely]] {
            take_back();
        }
    }

    class InLoop;

private:
    void take_back()
    {
        library_ = FloatingPointControl::current();
        apart_ = !(library_ == host_);
        if (apart_) {
            host_.load();
        }
    }

    FloatingPointControl host_;
    FloatingPointControl library_;  // as the library last left it
    RoundingProbe host_rounding_;
    bool apart_ = false;  // library_ differs from host_
    unsigned calls_ = 0;
};

// The same guard for a loop that makes many calls in a row, what it tests a call held in the
// loop's own locals: fp is reached only where the controls are swapped or looked at whole, so
// that the compiler, which must assume that a call may change fp, reads nothing of it again
// after each call. Where the controls are apart, the rounding expected after a call is one
// that no call shows (RoundingProbe::never), so that the one test after the call covers both:
// every call is then looked at whole, as leave_library does.
class FloatingPointSwitch::InLoop {
public:
    explicit InLoop(FloatingPointSwitch& fp) : fp_(fp) { take(); }

    // Right before the call (enter_library).
    [[gnu::always_inline]] bool enter_library() const
    {
        if (apart_) [[unlikely]] {
            fp_.library_.load();
        }
        return apart_;
    }
    // Right after call number `call` (leave_library); what enter_library answered is in the
    // rounding expected.
    [[gnu::always_inline]] void leave_library(std::uint64_t call, bool = false)
    {
        bool look = !(RoundingProbe::now() == expected_) || (call & (FULL_CHECK_CALLS - 1)) == 0;
#if defined(__i386__)
        look = look || FloatingPointControl::current_x87() != fp_.host_.x87;
#endif
        if (look) [[unlikely]] {
            fp_.take_back();
            take();
        }
    }

private:
    void take()
    {
        apart_ = fp_.apart_;
        expected_ = apart_ ? RoundingProbe::never() : fp_.host_rounding_;
    }

    FloatingPointSwitch& fp_;
    RoundingProbe expected_;
    bool apart_ = false;
};

// A write outside the vectors, found after the call; what() names what was written where:
// "in[3] = 1.5, in[4]/out[-15] = 2 (outside in[0..2] and out[0..7])".
class VectorsOverrun : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The vectors simuser gets, with guard words before in[], between in[] and out[], and after
// out[], all in one block. A word between the two is both in[3 + i] and out[i - 16].
struct alignas(16) GuardedVectors {
    static constexpr int EDGE = 4;      // guard words before in[] and after out[]
    static constexpr int BETWEEN = 16;  // between in[] and out[]
    static constexpr std::uint64_t GUARD = 0x7ff4d1ce5afe0001ull;  // a signalling NaN's bits
    static_assert(EDGE == 4 && BETWEEN == 16, "intact() reads exactly these words");

    std::uint64_t before[EDGE];
    double in[SIMUSER_INPUTS];
    std::uint64_t between[BETWEEN];
    double out[SIMUSER_OUTPUTS];
    std::uint64_t after[EDGE];

    GuardedVectors()
    {
        for (auto& w : before) {
            w = GUARD;
        }
        for (auto& w : between) {
            w = GUARD;
        }
        for (auto& w : after) {
            w = GUARD;
        }
        std::memset(in, 0, sizeof in);
        std::memset(out, 0, sizeof out);
    }

    // Every guard word as it was set? The words are folded into one with independent
    // chains, 16 bytes at a time where SSE2 is there.
    [[gnu::always_inline]] bool intact() const
    {
#if defined(__SSE2__)
        const __m128i guard = _mm_set1_epi64x(static_cast<long long>(GUARD));
        const auto changed = [&](const std::uint64_t* words) {
            return _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(words)), guard);
        };
        __m128i a = _mm_or_si128(changed(before), changed(before + 2));
        __m128i b = _mm_or_si128(changed(after), changed(after + 2));
        __m128i c = _mm_or_si128(changed(between), changed(between + 2));
        __m128i d = _mm_or_si128(changed(between + 4), changed(between + 6));
        a = _mm_or_si128(a, _mm_or_si128(changed(between + 8), changed(between + 10)));
        b = _mm_or_si128(b, _mm_or_si128(changed(between + 12), changed(between + 14)));
        const __m128i all = _mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d));
        return _mm_movemask_epi8(_mm_cmpeq_epi8(all, _mm_setzero_si128())) == 0xffff;
#else
        std::uint64_t changed[4] = {};
        for (int i = 0; i < EDGE; ++i) {
            changed[i % 4] |= (before[i] ^ GUARD) | (after[i] ^ GUARD);
        }
        for (int i = 0; i < BETWEEN; ++i) {
            changed[i % 4] |= between[i] ^ GUARD;
        }
        return ((changed[0] | changed[1]) | (changed[2] | changed[3])) == 0;
#endif
    }

    // The same after a call, and at the end (the words are all checked after every call).
    [[gnu::always_inline]] bool after_call(std::uint64_t, bool = false) const { return intact(); }
    bool swept() const { return intact(); }

    // What the library wrote over the guards, in words; the guards set again.
    std::string overwritten();
};

// The vectors on the guarded page (os/guard_pages.h): in[] from the page's first word, out[]
// up to its last, and every other word of the page a canary, the same signalling NaN's
// bits as the guard words. The widths are the run's, up to what the page holds (at least
// 32 each on a 4 KiB page). One PageVectors at a time in a process: the page is the
// process's.
class PageVectors {
public:
    static constexpr std::uint64_t CANARY = GuardedVectors::GUARD;
    static constexpr std::uint64_t SWEEP_CALLS = 4096;  // calls between two checks of the whole page
    static_assert((SWEEP_CALLS & (SWEEP_CALLS - 1)) == 0, "counted by masking");

    PageVectors() : PageVectors(SIMUSER_INPUTS, SIMUSER_OUTPUTS) {}
    PageVectors(int inputs, int outputs);
    PageVectors(const PageVectors&) = delete;
    PageVectors& operator=(const PageVectors&) = delete;
    ~PageVectors();

    // The widest vectors a page holds beside the two canaries, inputs and outputs together.
    static int widest();

    double* const in;
    double* const out;

    // The word after in[] and the word before out[] as they were set?
    [[gnu::always_inline]] bool intact() const
    {
        return ((std::bit_cast<std::uint64_t>(*after_in_) ^ CANARY) | (std::bit_cast<std::uint64_t>(*before_out_) ^ CANARY)) == 0;
    }
    // After call number `call` (from 1); last: the run's last call. The whole page is checked
    // after the first call (where a library sets up what it keeps: a signal handler of its
    // own, which the check puts the trap in front of), every SWEEP_CALLS calls from there and
    // after the last. False when a word of the page outside the vectors has changed.
    [[gnu::always_inline]] bool after_call(std::uint64_t call, bool last = false)
    {
        if (!intact()) [[unlikely]] {
            return false;
        }
        if ((((call - 1) & (SWEEP_CALLS - 1)) == 0 || last) && !swept()) [[unlikely]] {
            return false;
        }
        return true;
    }
    // The whole page: every word outside the vectors as it was set?
    bool swept() const;
    // The word after in[] and the word before out[].
    const double* after_in() const { return after_in_; }
    const double* before_out() const { return before_out_; }

    // What the library wrote outside the vectors, in words; the words set again.
    std::string overwritten();

private:
    static double* page_words();
    int inputs_;
    int outputs_;
    std::size_t count_;
    const double* after_in_;
    const double* before_out_;
};

// The vectors simuser gets.
using CallVectors = PageVectors;

// The vectors on the page (PageVectors) at our controller's widths, as a loop that calls
// simuser through them between two sweeps of the page names them: in(), out(), and intact()
// for the two words next to them; vectors for the rest (the sweep, the report). The
// addresses are PageVectors' own, read from memory after each call.
struct PlainPage {
    PageVectors& vectors;
    [[gnu::always_inline]] double* in() const { return vectors.in; }
    [[gnu::always_inline]] double* out() const { return vectors.out; }
    [[gnu::always_inline]] bool intact() const { return vectors.intact(); }
};

// The same for a page of 4 KiB (every x86 system's), where out[] lies at a constant distance
// from in[]: one address, in[]'s, is kept (in a register), the others are constant offsets
// from it, so that after each call nothing is read from memory but the two words and the
// outputs. holds() says whether a PageVectors lies so, as it does whenever the page is 4 KiB
// and the widths are our controller's.
struct SmallPlainPage {
    static constexpr std::ptrdiff_t WORDS = 4096 / sizeof(double);
    PageVectors& vectors;
    double* const base = vectors.in;
    [[gnu::always_inline]] double* in() const { return base; }
    [[gnu::always_inline]] double* out() const { return base + (WORDS - SIMUSER_OUTPUTS); }
    [[gnu::always_inline]] bool intact() const
    {
        return std::bit_cast<std::uint64_t>(base[SIMUSER_INPUTS]) == PageVectors::CANARY &&
               std::bit_cast<std::uint64_t>(base[WORDS - SIMUSER_OUTPUTS - 1]) == PageVectors::CANARY;
    }
    static bool holds(const PageVectors& v)
    {
        return v.out == v.in + (WORDS - SIMUSER_OUTPUTS) && v.after_in() == v.in + SIMUSER_INPUTS &&
               v.before_out() == v.out - 1;
    }
};

// One call of simuser under both guards, for a loop that knows the calls after which the
// whole page is checked (PageVectors::after_call's) and makes them with guarded_call: the
// two words next to the vectors only. page: a PlainPage or a SmallPlainPage. Throws
// VectorsOverrun.
template <class Page, class Fp>
[[gnu::always_inline]] inline void guarded_call_between_sweeps(simuser_function* simuser, double t, double dt,
                                                               const Page& page, Fp& fp, std::uint64_t call)
{
    const bool apart = fp.enter_library();
    simuser(t, dt, page.in(), page.out());
    fp.leave_library(call, apart);
    if (!page.intact()) [[unlikely]] {
        throw VectorsOverrun(page.vectors.overwritten());
    }
}

// One call of simuser under both guards, call number `call` (from 1) of a loop that counts
// them; last: the loop's last call, after which the whole page is checked. fp: a
// FloatingPointSwitch or its InLoop. Throws VectorsOverrun.
template <class Fp>
[[gnu::always_inline]] inline void guarded_call(simuser_function* simuser, double t, double dt, PageVectors& v,
                                                Fp& fp, std::uint64_t call, bool last = false)
{
    const bool apart = fp.enter_library();
    simuser(t, dt, v.in, v.out);
    fp.leave_library(call, apart);
    if (!v.after_call(call, last)) [[unlikely]] {
        throw VectorsOverrun(v.overwritten());
    }
}

// One call of simuser under both guards, call number `call` (from 1) of a loop that counts
// them. Throws VectorsOverrun.
[[gnu::always_inline]] inline void guarded_call(simuser_function* simuser, double t, double dt, GuardedVectors& v,
                                                FloatingPointSwitch& fp, std::uint64_t call, bool = false)
{
    const bool apart = fp.enter_library();
    simuser(t, dt, v.in, v.out);
    fp.leave_library(call, apart);
    if (!v.intact()) [[unlikely]] {
        throw VectorsOverrun(v.overwritten());
    }
}

// The same, the floating-point guard's calls counted by fp, the vectors' by `call`.
template <class Vectors>
[[gnu::always_inline]] inline void guarded_call_counted_by_fp(simuser_function* simuser, double t, double dt,
                                                              Vectors& v, FloatingPointSwitch& fp, std::uint64_t call)
{
    fp.enter_library();
    simuser(t, dt, v.in, v.out);
    fp.leave_library();
    if (!v.after_call(call)) [[unlikely]] {
        throw VectorsOverrun(v.overwritten());
    }
}
