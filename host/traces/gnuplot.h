// gnuplot scripts that no outside text can turn into commands. A script holds only text
// simhost wrote itself, numbers, and outside text (file names, labels) as string literals
// in which every character gnuplot could read otherwise is escaped. Data goes inline as a
// data block of numbers; the image is written under a fixed name in the folder gnuplot runs
// in, so that no path ever appears in the script.
//
// Every plot simhost draws is built from these:
//   gnuplot_string   a label or title as a double-quoted literal
//   gnuplot_number   a number in a command or a data block
//   GnuplotDataBlock inline data, $name << EOD ... EOD
//   run_gnuplot      the terminal, the output and the commands, drawn by gnuplot
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// text as a gnuplot double-quoted string literal that reads back as exactly text: letters,
// digits, blanks and plain punctuation as they are, every other byte (quotes, backslash,
// backquote, newline, control and non-ASCII bytes) as an octal escape, which gnuplot turns
// back into the byte only after it has read the command. A NUL byte, which would end the
// string in gnuplot, is left out, and a byte that is not part of valid UTF-8 (a file name's
// own bytes) reads back as U+FFFD, as in simhost's JSON files: gnuplot draws UTF-8 and warns
// of anything else. The terminal must be noenhanced for the text to be drawn as it is
// (enhanced text would read ^, _, { and } as markup).
std::string gnuplot_string(std::string_view text);

// The range [lo:hi] of an axis as gnuplot can draw it: gnuplot warns of an axis whose ends
// pass about 1e307 (it overflows working out its ticks), so the ends are kept within
// +-GNUPLOT_LARGEST (and a log axis's above 1/GNUPLOT_LARGEST); what lies beyond is off
// the plot. An end that is not a number or infinite is the limit on its side; a range empty
// after that is widened.
inline constexpr double GNUPLOT_LARGEST = 1e300;
std::string gnuplot_range(double lo, double hi, bool log = false);

// v in the shortest form that reads back to the same double; nan for NaN and infinities,
// which gnuplot reads as an undefined point: a line ends before it and starts again after it
// (declared `set datafile missing`, the point would be skipped and the line drawn across).
std::string gnuplot_number(double v);

// An inline data block appended to a script: `$name << EOD`, one line of numbers per row,
// `EOD`. Only numbers reach it, so nothing in it can end the block early.
class GnuplotDataBlock {
public:
    // name: letters, digits and _, starting with a letter (throws std::invalid_argument).
    GnuplotDataBlock(std::string& script, std::string_view name);
    void add(double v);
    void end_row();
    void close();  // the EOD line; no rows may follow
    // How a plot command names the block: "$name".
    const std::string& reference() const { return reference_; }

private:
    std::string& script_;
    std::string reference_;
    bool row_started_ = false;
    bool closed_ = false;
};

// Has gnuplot draw an image: writes to script_file `set terminal TERMINAL`, `set output`
// naming image_file by its bare name, and then commands; runs gnuplot in image_file's
// folder and waits. image_file's name must be one simhost chose (letters, digits, '.', '_',
// '-': std::invalid_argument otherwise); terminal and commands must hold only simhost's own
// text, gnuplot_string literals and gnuplot_number numbers. Throws std::runtime_error when
// the script cannot be written, gnuplot cannot be started ("cannot start gnuplot"), or it
// fails.
void run_gnuplot(const std::string& terminal, const std::string& commands, const std::filesystem::path& script_file,
                 const std::filesystem::path& image_file);

// How to get gnuplot on this system, for the message when it is not on PATH.
constexpr const char* GNUPLOT_INSTALL_HINT =
#ifdef _WIN32
    "install gnuplot for Windows and put the folder of gnuplot.exe on PATH";
#else
    "install gnuplot (Debian: gnuplot-nox)";
#endif
