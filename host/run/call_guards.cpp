/*
 * Lays out the guarded page that holds the call's vectors, checks its spare words, and words the
 * report when one has changed. The PageVectors constructor fills the page and records the vectors
 * in guarded_vectors_on_page, and its destructor clears that record. Guard words are compared as
 * bits, since as doubles they are NaNs and equal nothing. Both overwritten() functions restore
 * what they report, so a second call with no new writes lists no words.
 */
#include "run/call_guards.h"

#include "text/numbers.h"

#include <bit>
#include <cstring>
#include <stdexcept>

namespace {

double as_double(std::uint64_t bits)
{
    double d = 0.0;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

}  // namespace

std::string GuardedVectors::overwritten()
{
    std::string text;
    auto note = [&](std::uint64_t& word, const std::string& where) {
        if (word != GUARD) {
            text += (text.empty() ? "" : ", ") + where + " = " + shortest(as_double(word));
            word = GUARD;
        }
    };
    for (int i = 0; i < EDGE; ++i) {
        note(before[i], "in[" + std::to_string(i - EDGE) + "]");
    }
    for (int i = 0; i < BETWEEN; ++i) {
        // With BETWEEN at 16, word 0 is the first past in[] and also out[-16]; word 15 is out[-1].
        note(between[i], "in[" + std::to_string(SIMUSER_INPUTS + i) + "]/out[" + std::to_string(i - BETWEEN) + "]");
    }
    for (int i = 0; i < EDGE; ++i) {
        note(after[i], "out[" + std::to_string(SIMUSER_OUTPUTS + i) + "]");
    }
    return text + " (outside in[0.." + std::to_string(SIMUSER_INPUTS - 1) + "] and out[0.." +
           std::to_string(SIMUSER_OUTPUTS - 1) + "])";
}

double* PageVectors::page_words()
{
    const GuardPages& pages = guard_pages();
    if (pages.words == nullptr) {
        throw std::runtime_error("the vectors' guard pages could not be made inaccessible");
    }
    return pages.words;
}

int PageVectors::widest()
{
    // Two words stay free for the canaries: a page of 512 words takes 510 inputs and outputs
    // together. 0 means there is no page.
    const GuardPages& pages = guard_pages();
    return pages.words == nullptr ? 0 : static_cast<int>(pages.count) - 2;
}

PageVectors::PageVectors(int inputs, int outputs)
    : in(page_words()), out(in + guard_pages().count - outputs), inputs_(inputs), outputs_(outputs),
      count_(guard_pages().count), after_in_(in + inputs), before_out_(out - 1)
{
    // The pointers are already computed here, but nothing is written through them until the widths
    // pass.
    if (inputs < 1 || outputs < 1 || inputs + outputs > widest()) {
        throw std::runtime_error("vectors of " + std::to_string(inputs) + " inputs and " + std::to_string(outputs) +
                                 " outputs: a page holds at most " + std::to_string(widest()) + " together");
    }
    // The fill covers the vectors too, so they must be zeroed after it.
    const double canary = std::bit_cast<double>(CANARY);
    for (std::size_t i = 0; i < count_; ++i) {
        in[i] = canary;
    }
    std::memset(in, 0, sizeof(double) * static_cast<std::size_t>(inputs));
    std::memset(out, 0, sizeof(double) * static_cast<std::size_t>(outputs));
    guarded_vectors_on_page = {in, inputs, out, outputs};
}

PageVectors::~PageVectors()
{
    guarded_vectors_on_page = {};
}

bool PageVectors::swept() const
{
    if (guard_pages_watch != nullptr) {
        guard_pages_watch();
    }
    // Differences are gathered without an early exit, as an unchanged page has to be read to its
    // end anyway.
    std::uint64_t changed = 0;
    const double* const end = out;
    for (const double* w = in + inputs_; w < end; ++w) {
        changed |= std::bit_cast<std::uint64_t>(*w) ^ CANARY;
    }
    return changed == 0;
}

std::string PageVectors::overwritten()
{
    std::string text;
    bool deep = false;
    const std::ptrdiff_t out_at = out - in;
    for (double* w = in + inputs_; w < out; ++w) {
        const std::uint64_t bits = std::bit_cast<std::uint64_t>(*w);
        if (bits == CANARY) {
            continue;
        }
        // With 3 inputs and 8 outputs on 512 words, out_at is 504, so word 3 reads
        // in[3]/out[-501].
        const std::ptrdiff_t i = w - in;
        deep = deep || (w != after_in_ && w != before_out_);
        text += (text.empty() ? "" : ", ") + ("in[" + std::to_string(i) + "]/out[" + std::to_string(i - out_at) + "]") +
                " = " + shortest(*w);
        *w = std::bit_cast<double>(CANARY);
    }
    text += " (outside in[0.." + std::to_string(inputs_ - 1) + "] and out[0.." + std::to_string(outputs_ - 1) + "])";
    if (deep) {
        text += "; words away from the vectors' ends are checked every " + std::to_string(SWEEP_CALLS) +
                " calls and after the last, so this call or one of the " + std::to_string(SWEEP_CALLS - 1) +
                " before it wrote them";
    }
    return text;
}
