/*
 * Builds the pieces of a gnuplot script, then writes the script out and runs gnuplot on it. Text
 * is first made valid UTF-8 and then escaped byte by byte, so the bytes gnuplot decodes form valid
 * UTF-8 again. GnuplotDataBlock appends straight to the caller's script string, which must outlive
 * it; rows are made with add and end_row, and commands may follow only after close. run_gnuplot
 * checks the image's name itself but puts terminal and commands into the script unchanged.
 */
#include "traces/gnuplot.h"

#include "os/platform.h"
#include "text/numbers.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

bool is_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Characters that mean nothing to gnuplot inside a double-quoted string, nor to the command
// line around it (no backquote, no quote, no backslash, no macro or markup character).
bool plain_in_string(char c)
{
    if (is_letter(c) || is_digit(c)) {
        return true;
    }
    switch (c) {
    case ' ': case '.': case ',': case ':': case ';': case '(': case ')': case '[': case ']':
    case '/': case '+': case '=': case '-': case '%': case '!': case '?': case '<': case '>':
    case '*': case '#': case '|': case '\'':
        return true;
    default:
        return false;
    }
}

// The length of the valid UTF-8 sequence that starts text at i, 0 when none does (a stray
// continuation byte, a sequence cut short, an overlong form, a surrogate, past U+10FFFF).
std::size_t utf8_length(std::string_view text, std::size_t i)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
        return 1;
    }
    // 0xc0, 0xc1 and everything from 0xf5 up start no valid sequence, and 0x80 to 0xbf are
    // continuation bytes, so these give 0. The size test has to come before the loop, which reads
    // up to byte i + n - 1.
    const std::size_t n = lead >= 0xc2 && lead <= 0xdf ? 2 : lead >= 0xe0 && lead <= 0xef ? 3 : lead >= 0xf0 && lead <= 0xf4 ? 4 : 0;
    if (n == 0 || i + n > text.size()) {
        return 0;
    }
    for (std::size_t k = i + 1; k < i + n; ++k) {
        if ((byte(k) & 0xc0) != 0x80) {
            return 0;
        }
    }
    const unsigned char second = byte(i + 1);
    if ((lead == 0xe0 && second < 0xa0) || (lead == 0xed && second >= 0xa0) || (lead == 0xf0 && second < 0x90) ||
        (lead == 0xf4 && second >= 0x90)) {
        return 0;  // overlong, a surrogate, or past U+10FFFF
    }
    return n;
}

// text with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string valid_utf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = utf8_length(text, i);
        if (n == 0) {
            out += "\xef\xbf\xbd";
            // Only the one byte is given up, and the next is tried as a new start: e2 82 41
            // becomes two U+FFFD and then the letter A.
            ++i;
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    return out;
}

}  // namespace

std::string gnuplot_string(std::string_view given)
{
    static const char octal[] = "01234567";
    const std::string text = valid_utf8(given);
    std::string out = "\"";
    for (const char c : text) {
        if (plain_in_string(c)) {
            out += c;
            continue;
        }
        const auto byte = static_cast<unsigned char>(c);
        if (byte == 0) {
            continue;
        }
        // Three digits are written even for a small byte, so that a digit following in the text is
        // not read as part of the escape: a double quote, 34, becomes \042.
        out += '\\';
        out += octal[byte >> 6];
        out += octal[(byte >> 3) & 7];
        out += octal[byte & 7];
    }
    return out + "\"";
}

std::string gnuplot_range(double lo, double hi, bool log)
{
    const double smallest = log ? 1.0 / GNUPLOT_LARGEST : -GNUPLOT_LARGEST;
    // NaN is tested first because clamp would hand it back unchanged; infinities are left to
    // clamp, which turns them into the limits.
    lo = std::isnan(lo) ? smallest : std::clamp(lo, smallest, GNUPLOT_LARGEST);
    hi = std::isnan(hi) ? GNUPLOT_LARGEST : std::clamp(hi, smallest, GNUPLOT_LARGEST);
    if (!(lo < hi)) {  // both ends beyond one limit, or given the wrong way round
        // At the upper limit the range grows downwards, otherwise upwards from lo: 5 and 5 give
        // [5:6], or [5:50] on a log axis. The step is a tenth of a large value, since adding 1 to
        // a number near 1e300 would be lost in rounding.
        if (hi >= GNUPLOT_LARGEST) {
            lo = log ? hi / 10.0 : hi - 0.1 * hi;
        } else {
            hi = log ? lo * 10.0 : lo + std::max(1.0, 0.1 * std::fabs(lo));
        }
    }
    return fmt::format("[{}:{}]", gnuplot_number(lo), gnuplot_number(hi));
}

std::string gnuplot_number(double v)
{
    return std::isfinite(v) ? shortest(v) : "nan";
}

GnuplotDataBlock::GnuplotDataBlock(std::string& script, std::string_view name) : script_(script)
{
    bool valid = !name.empty() && is_letter(name.front());
    for (const char c : name) {
        valid = valid && (is_letter(c) || is_digit(c) || c == '_');
    }
    if (!valid) {
        throw std::invalid_argument(fmt::format("gnuplot data block name '{}': letters, digits and _ only", name));
    }
    reference_.assign(1, '$').append(name);
    script_ += reference_;
    script_ += " << EOD\n";
}

void GnuplotDataBlock::add(double v)
{
    if (closed_) {
        throw std::logic_error(reference_ + ": a value after the end of the data block");
    }
    if (row_started_) {
        script_ += ' ';
    }
    script_ += gnuplot_number(v);
    row_started_ = true;
}

void GnuplotDataBlock::end_row()
{
    script_ += '\n';
    row_started_ = false;
}

void GnuplotDataBlock::close()
{
    // An unfinished row is ended first, because gnuplot recognises EOD only on a line of its own.
    // A second call changes nothing.
    if (row_started_) {
        end_row();
    }
    if (!closed_) {
        script_ += "EOD\n";
        closed_ = true;
    }
}

void run_gnuplot(const std::string& terminal, const std::string& commands, const fs::path& script_file,
                 const fs::path& image_file)
{
    const std::string image_name = image_file.filename().string();
    // The loop below would accept an empty name and both dot names, so they are ruled out here.
    bool own_name = !image_name.empty() && image_name != "." && image_name != "..";
    for (const char c : image_name) {
        own_name = own_name && (is_letter(c) || is_digit(c) || c == '.' || c == '_' || c == '-');
    }
    if (!own_name) {
        throw std::invalid_argument(fmt::format("gnuplot output name '{}': letters, digits, '.', '_' and '-' only", image_name));
    }
    {
        std::ofstream script(script_file, std::ios::binary);
        script << "set terminal " << terminal << "\nset output '" << image_name << "'\n" << commands;
        // The flush brings out a failed open as well as a failed write, and the stream is closed
        // at the end of this block, before gnuplot reads the script.
        if (!script.flush()) {
            throw std::runtime_error(script_file.string() + ": cannot write the gnuplot script");
        }
    }
    std::error_code ec;
    const fs::path folder = image_file.parent_path().empty() ? fs::path(".") : image_file.parent_path();
    const fs::path script_path = fs::absolute(script_file, ec);  // it is read from the image's folder
    const int status = run_program({"gnuplot", ec ? script_file.string() : script_path.string()}, folder);
    if (status < 0) {
        throw std::runtime_error("cannot start gnuplot");
    }
    if (status != 0) {
        throw std::runtime_error("gnuplot failed (exit status " + std::to_string(status) + ")");
    }
}
