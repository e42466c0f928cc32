/*
 * Describes the signals of a controller library by slot, and checks the texts that name or label
 * them. A plain description holds simhost's own inputs and falls back to slot names elsewhere;
 * our_controller_description lays its output names over that. The timing rule mark is looked for
 * in the file's bytes, without loading the library. Slot texts are parsed against the fixed
 * maximum, while the functions ending in _past compare a slot with the width of one library. Those
 * and signal_text_problem answer with a message, empty when all is well.
 */
#include "scenario/library_description.h"

#include "sampling_period.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Counted in bytes, so a character that takes several bytes in UTF-8 uses up several of the 64.
constexpr std::size_t MAX_SIGNAL_TEXT = 64;

// A library file larger than this is no simuser library (the check before a run refuses it).
constexpr std::uintmax_t MAX_MARKED_BYTES = std::uintmax_t{1} << 30;

// Accepts the prefix followed by one or two digits, which keeps n at 99 or below. A leading zero
// is refused so that each slot has a single spelling: in7 is read, in07 and a bare in are not. For
// in12, n goes from 1 to 12 and must still be below count.
std::optional<int> slot(std::string_view text, std::string_view prefix, int count)
{
    if (text.size() <= prefix.size() || text.size() > prefix.size() + 2 || text.substr(0, prefix.size()) != prefix) {
        return std::nullopt;
    }
    const std::string_view digits = text.substr(prefix.size());
    if (digits.size() > 1 && digits[0] == '0') {
        return std::nullopt;
    }
    int n = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        n = 10 * n + (c - '0');
    }
    return n < count ? std::optional<int>(n) : std::nullopt;
}

// Empty when the slot is within the width. Slot 5 with width 3 gives "in5 is past the library's 3
// inputs (in0 to in2; module.inputs declares more)".
std::string slot_past(int slot, int width, const char* prefix, const char* plural, const char* key)
{
    if (slot < width) {
        return {};
    }
    return std::string(prefix) + std::to_string(slot) + " is past the library's " + std::to_string(width) + " " +
           plural + " (" + prefix + "0 to " + prefix + std::to_string(width - 1) + "; " + key + " declares more)";
}

}  // namespace

LibraryDescription plain_description()
{
    LibraryDescription d;
    // What simhost feeds in is the same for every library.
    d.in = {SignalInfo{"reference", "", false, false}, SignalInfo{"measured", "", false, false},
            SignalInfo{"Fcpu", "Hz", false, false}};
    // Starts where the fixed inputs end; SIMUSER_INPUTS has to agree with the three entries above,
    // or a slot would go unnamed or lose its fixed name.
    for (int i = SIMUSER_INPUTS; i < MAX_INPUTS; ++i) {
        d.in[static_cast<std::size_t>(i)] = SignalInfo{input_slot_name(i), "", false, false};
    }
    for (int i = 0; i < MAX_OUTPUTS; ++i) {
        d.out[static_cast<std::size_t>(i)] = SignalInfo{output_slot_name(i), "", false, false};
    }
    return d;
}

LibraryDescription our_controller_description()
{
    LibraryDescription d = plain_description();
    d.ours = true;
    d.ncont_timing = true;
    // The position is the slot number: PWM1 is out0, contador is out6. Reordering the entries
    // would put names on the wrong outputs. Slots from SIMUSER_OUTPUTS on keep their plain names.
    const SignalInfo ours[SIMUSER_OUTPUTS] = {SignalInfo{"PWM1", "", false, false},
                                              SignalInfo{"PWM2", "", false, false},
                                              SignalInfo{"uk", "unit of the error", false, false},
                                              SignalInfo{"ref", "", false, false},
                                              SignalInfo{"y", "", false, false},
                                              SignalInfo{"evk", "", false, false},
                                              SignalInfo{"contador", "counter steps", true, false},
                                              SignalInfo{"uc", "counter steps", false, false}};
    std::copy(std::begin(ours), std::end(ours), d.out.begin());
    return d;
}

// False also when the file cannot be measured, opened or read in full, so the caller cannot tell a
// missing mark from an unreadable file. The size is checked before the buffer is allocated, since
// the whole file is read into memory.
bool carries_timing_rule_mark(const fs::path& file)
{
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(file, ec);
    if (ec || size > MAX_MARKED_BYTES) {
        return false;
    }
    std::ifstream in(file, std::ios::binary);
    std::vector<char> data(static_cast<std::size_t>(size));
    if (!in.read(data.data(), static_cast<std::streamsize>(data.size()))) {
        return false;
    }
    // The searcher keeps only iterators into the mark, so the text behind it must outlive the
    // search.
    const std::string_view mark(TIMING_RULE_MARK);
    return std::search(data.begin(), data.end(), std::boyer_moore_horspool_searcher(mark.begin(), mark.end())) !=
           data.end();
}

std::optional<int> input_slot(std::string_view text)
{
    return slot(text, "in", MAX_INPUTS);
}

std::optional<int> output_slot(std::string_view text)
{
    return slot(text, "out", MAX_OUTPUTS);
}

std::string input_slot_past(int slot, const VectorWidths& widths)
{
    return slot_past(slot, widths.inputs, "in", "inputs", "module.inputs");
}

std::string output_slot_past(int slot, const VectorWidths& widths)
{
    return slot_past(slot, widths.outputs, "out", "outputs", "module.outputs");
}

std::string input_slot_name(int slot)
{
    return "in" + std::to_string(slot);
}

std::string output_slot_name(int slot)
{
    return "out" + std::to_string(slot);
}

// The message is a predicate without a subject, for the caller to put after a name: 70 bytes give
// "is 70 bytes long; at most 64 are allowed". Bytes from 0x80 up are accepted, so UTF-8 text
// passes.
std::string signal_text_problem(std::string_view text, bool empty_allowed)
{
    if (text.empty()) {
        return empty_allowed ? std::string() : "must not be empty";
    }
    if (text.size() > MAX_SIGNAL_TEXT) {
        return "is " + std::to_string(text.size()) + " bytes long; at most " + std::to_string(MAX_SIGNAL_TEXT) +
               " are allowed";
    }
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            return "holds a control character (a line break, a tab or the like)";
        }
    }
    return {};
}

// Fcpu with unit Hz becomes "Fcpu (Hz)"; without a unit the name stands alone.
std::string with_unit(const SignalInfo& signal)
{
    return signal.unit.empty() ? signal.name : signal.name + " (" + signal.unit + ")";
}

// PWM1 in out0 becomes "PWM1 (out0)"; a signal still named after its slot is not written twice.
std::string with_slot(const SignalInfo& signal, const std::string& slot)
{
    return signal.name == slot ? slot : signal.name + " (" + slot + ")";
}
