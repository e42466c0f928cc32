/*
 * Builds script text in a caller's string, then writes a finished script to disk and has gnuplot
 * draw it. A data block keeps a reference to that string and appends at its end, so the string
 * must outlive the block, and other text appended before close() would land among the rows. Names
 * that enter a script unescaped, those of data blocks and images, are tested character by
 * character first. run_gnuplot checks the image name before it touches the disk, and closes the
 * script before it starts the program.
 */
#include "traces/gnuplot.h"

#include "os/platform.h"
#include "text/numbers.h"

#include <fmt/format.h>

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

}  // namespace

std::string gnuplot_string(std::string_view text)
{
    static const char octal[] = "01234567";
    std::string out = "\"";
    for (const char c : text) {
        if (plain_in_string(c)) {
            out += c;
            continue;
        }
        // A plain char may be signed, and a byte from 0x80 up would then give a negative index
        // into octal.
        const auto byte = static_cast<unsigned char>(c);
        if (byte == 0) {
            continue;
        }
        // Three digits are written even for small bytes, so that a digit following in the text is
        // not read as part of the escape: a newline (10) gives 0, 1, 2, that is \012.
        out += '\\';
        out += octal[byte >> 6];
        out += octal[(byte >> 3) & 7];
        out += octal[byte & 7];
    }
    return out + "\"";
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
    // Thrown before anything is appended, so a bad name leaves the script as it was.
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
    // With no value added since the last row this leaves a blank line, which gnuplot takes as a
    // break in the curve.
    script_ += '\n';
    row_started_ = false;
}

void GnuplotDataBlock::close()
{
    // An unfinished row is ended first, since EOD ends the block only on a line of its own.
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
    // "." and ".." would pass the character test below, but they name folders.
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
        // Flushing here brings out a write error that buffering would otherwise hide until the
        // stream is destroyed.
        if (!script.flush()) {
            throw std::runtime_error(script_file.string() + ": cannot write the gnuplot script");
        }
    }
    std::error_code ec;
    // A bare image name has no parent folder: gnuplot then runs in the current one.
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
