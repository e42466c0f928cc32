#include "spice/netlist.h"

#include "os/platform.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace {

std::string lowered(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A card's words, lower case, its comment cut off ("; ..." or " $ ...") and "a = b" read as
// one word "a=b".
std::vector<std::string> card_words(const std::string& card)
{
    std::string text = card;
    if (const auto semicolon = text.find(';'); semicolon != std::string::npos) {
        text.erase(semicolon);
    }
    if (const auto dollar = text.find(" $"); dollar != std::string::npos) {
        text.erase(dollar);
    }
    std::string joined;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '=') {
            while (!joined.empty() && std::isspace(static_cast<unsigned char>(joined.back()))) {
                joined.pop_back();
            }
            joined += '=';
            while (i + 1 < text.size() && std::isspace(static_cast<unsigned char>(text[i + 1]))) {
                ++i;
            }
        } else {
            joined += text[i];
        }
    }
    std::istringstream in(lowered(joined));
    std::vector<std::string> words;
    for (std::string w; in >> w;) {
        words.push_back(w);
    }
    return words;
}

std::string number_text(double v)
{
    return fmt::format("{:.17g}", v);
}

// Far more than any netlist holds: a larger file is no netlist (a sparse file of zeros, one
// line without end), refused before it is read.
constexpr std::uintmax_t MAX_NETLIST_BYTES = std::uintmax_t{256} << 20;

// Why file is too large to be read as a netlist, empty when it is not.
std::string too_large(const std::filesystem::path& file)
{
    std::error_code ec;
    const std::uintmax_t bytes = std::filesystem::file_size(file, ec);
    if (ec || bytes <= MAX_NETLIST_BYTES) {
        return {};
    }
    return fmt::format("{}: {} bytes, more than a netlist holds (256 MiB at most)", file.string(), bytes);
}

bool is_analysis(const std::string& word)
{
    static const char* const analyses[] = {".tran", ".op", ".ac", ".dc", ".noise", ".tf", ".sens", ".pz", ".disto", ".pss", ".sp"};
    return std::find(std::begin(analyses), std::end(analyses), word) != std::end(analyses);
}

struct NetlistReader {
    const SpiceSettings& spice;
    Circuit circuit;
    std::vector<bool> param_found;
    std::vector<std::filesystem::path> included = {};  // every file read through the includes, once each

    std::string where(std::size_t n) const { return fmt::format("{}:{}", spice.netlist.string(), n); }
    [[noreturn]] void fail(std::size_t n, const std::string& what) const { throw NetlistError(where(n) + ": " + what); }

    // A card whose first word is a .param: its assignments, with the scenario's values.
    std::string param_card(std::size_t n, const std::vector<std::string>& words)
    {
        std::string out = ".param";
        bool changed = false;
        for (std::size_t i = 1; i < words.size(); ++i) {
            const auto eq = words[i].find('=');
            if (eq == std::string::npos || eq == 0) {
                fail(n, "expected NAME = VALUE after .param, got '" + words[i] + "'");
            }
            const std::string name = words[i].substr(0, eq);
            std::string value = words[i].substr(eq + 1);
            for (std::size_t p = 0; p < spice.params.size(); ++p) {
                if (spice.params[p].name == name) {
                    value = number_text(spice.params[p].value);
                    param_found[p] = true;
                    changed = true;
                }
            }
            out += " " + name + "=" + value;
        }
        return changed ? out : std::string();
    }

    // The name an .include or a .lib card reads, as written (quotes taken off); empty for
    // none.
    static std::string included_name(const std::string& card)
    {
        const std::string text = card.substr(std::min(card.size(), card.find_first_not_of(" \t")));
        std::string rest = text.substr(std::min(text.size(), text.find_first_of(" \t")));
        rest.erase(0, std::min(rest.size(), rest.find_first_not_of(" \t")));
        if (!rest.empty() && (rest[0] == '"' || rest[0] == '\'')) {
            return rest.substr(1, rest.find(rest[0], 1) - 1);
        }
        return rest.substr(0, rest.find_first_of(" \t;"));
    }

    static bool is_include(const std::string& word) { return word == ".include" || word == ".inc" || word == ".lib"; }

    // What a netlist may not hold, a file it includes may not hold either: a control block
    // would run ngspice's commands (a shell's too), an analysis of its own would run beside
    // simhost's transient. The file's own includes are read alike, relative to it; one that
    // is no regular file, or not there, is left to ngspice (which says so, or is taken as
    // hung by the watchdog). included_at: where the netlist includes the first of them.
    void check_included_file(const std::filesystem::path& file, const std::string& included_at, int depth)
    {
        constexpr int DEEPEST = 16;  // a file that includes itself stops here, as ngspice's own reading would
        std::error_code ec;
        const std::filesystem::path canonical = std::filesystem::weakly_canonical(file, ec);
        if (depth > DEEPEST || std::find(included.begin(), included.end(), canonical) != included.end() ||
            !regular_file_problem(file).empty()) {
            return;
        }
        included.push_back(canonical);
        if (const std::string large = too_large(file); !large.empty()) {
            throw NetlistError(fmt::format("{} (included at {})", large, included_at));
        }
        std::ifstream in(file, std::ios::binary);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            lines.push_back(line);
        }
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].empty() || lines[i][0] == '*' || lines[i][0] == '+') {
                continue;
            }
            std::string card = lines[i];
            for (std::size_t j = i + 1; j < lines.size() && !lines[j].empty() && lines[j][0] == '+'; ++j) {
                card += ' ';
                card.append(lines[j], 1, std::string::npos);
            }
            const std::vector<std::string> words = card_words(card);
            if (words.empty()) {
                continue;
            }
            const std::string& first = words[0];
            const auto refuse = [&](const std::string& what) {
                throw NetlistError(fmt::format("{}:{}: {} (included at {})", file.string(), i + 1, what, included_at));
            };
            if (first == ".control" || first == ".endc") {
                refuse(first + ": a netlist for simhost holds no control block; simhost runs the transient itself");
            }
            if (is_analysis(first)) {
                refuse(first + ": simhost appends the transient itself (from run.dt and run.stop); remove this line");
            }
            // ".lib NAME" opens a section of a library file; ".lib FILE NAME" reads one.
            if (is_include(first) && (first != ".lib" || words.size() >= 3)) {
                std::filesystem::path next(included_name(card));
                if (!next.empty()) {
                    if (next.is_relative()) {
                        next = file.parent_path() / next;
                    }
                    check_included_file(next, included_at, depth + 1);
                }
            }
            if (first == ".end") {
                break;
            }
        }
    }

    // The file an .include or a .lib reads is a file: a pipe or a device would keep ngspice
    // reading for ever (one that is missing ngspice reports itself, naming the line); and it
    // holds no control block nor analysis (check_included_file).
    void check_included(std::size_t n, const std::string& card)
    {
        const std::string name = included_name(card);
        if (name.empty()) {
            return;
        }
        std::filesystem::path path(name);
        if (path.is_relative()) {
            path = circuit.file.parent_path() / path;
        }
        const std::string problem = regular_file_problem(path);
        if (!problem.empty() && problem != "no such file") {
            fail(n, name + ": " + problem + "; a netlist includes files");
        }
        check_included_file(path, where(n), 1);
    }

    // Checks one card (a line and its + continuations, joined); the text to give ngspice for
    // its first line when it changes.
    std::string check_card(std::size_t n, const std::string& card)
    {
        const std::vector<std::string> words = card_words(card);
        if (words.empty()) {
            return {};
        }
        const std::string& first = words[0];
        if (first == ".control" || first == ".endc") {
            fail(n, first + ": a netlist for simhost holds no control block; simhost runs the transient itself");
        }
        if (is_analysis(first)) {
            fail(n, first + ": simhost appends the transient itself (from run.dt and run.stop); remove this line");
        }
        if (first == ".param") {
            return param_card(n, words);
        }
        if (is_include(first)) {
            circuit.includes = true;
            check_included(n, card);
        }
        if (first[0] == '.') {
            return {};
        }
        const bool external = std::find(words.begin(), words.end(), "external") != words.end();
        if (external && (first[0] == 'v' || first[0] == 'i')) {
            if (std::find(words.begin(), words.end(), "dc") != words.end()) {
                fail(n, "'dc ... external' crashes ngspice 39; simhost writes the external sources itself: give the "
                        "node in spice.gate_a, spice.gate_b or [spice.sources] and remove this line");
            }
            fail(n, "an external source: simhost writes the external sources itself from spice.gate_a, "
                    "spice.gate_b and [spice.sources] (nodes they drive); remove this line");
        }
        for (const SpiceSource& s : spice.sources) {
            if (!s.name.empty() && first == s.name) {
                fail(n, "the element name " + first + " is simhost's (the source of " + s.origin +
                            "); rename it");
            }
        }
        circuit.words[n - 1] = words;
        return {};
    }

    void read_file()
    {
        // A fifo would block the open for ever, a device be read without end: a file only.
        if (const std::string problem = regular_file_problem(spice.netlist);
            !problem.empty() && problem != "no such file") {
            throw NetlistError(spice.netlist_origin + ": " + spice.netlist.string() + ": " + problem +
                               ", not a netlist file");
        }
        if (const std::string large = too_large(spice.netlist); !large.empty()) {
            throw NetlistError(spice.netlist_origin + ": " + large);
        }
        std::ifstream in(spice.netlist, std::ios::binary);
        if (!in) {
            throw NetlistError(spice.netlist_origin + ": cannot read " + spice.netlist.string());
        }
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            if (line.find('\0') != std::string::npos) {
                throw NetlistError(where(lines.size() + 1) + ": not a netlist (a NUL byte)");
            }
            lines.push_back(line);
        }
        if (lines.empty()) {
            throw NetlistError(spice.netlist_origin + ": " + spice.netlist.string() +
                               " is empty (a netlist starts with a title line)");
        }
        circuit.words.assign(lines.size(), {});
        circuit.lines.push_back(lines[0]);  // the title
        for (std::size_t i = 1; i < lines.size(); ++i) {
            const std::vector<std::string> words = card_words(lines[i]);
            if (!words.empty() && words[0] == ".end") {
                break;  // what follows .end is no part of the circuit
            }
            // The card: this line and the + lines after it.
            std::string card = lines[i];
            for (std::size_t j = i + 1; j < lines.size() && !lines[j].empty() && lines[j][0] == '+'; ++j) {
                card += ' ';
                card.append(lines[j], 1, std::string::npos);
            }
            const bool continuation = !lines[i].empty() && lines[i][0] == '+';
            const bool comment = !lines[i].empty() && lines[i][0] == '*';
            const std::string replaced = continuation || comment ? std::string() : check_card(i + 1, card);
            circuit.lines.push_back(replaced.empty() ? lines[i] : replaced);
            if (!replaced.empty()) {
                // The new .param line holds every assignment: its + lines are done.
                for (std::size_t j = i + 1; j < lines.size() && !lines[j].empty() && lines[j][0] == '+'; ++j) {
                    circuit.lines.push_back(std::string("* ").append(lines[j]));
                    ++i;
                }
            }
        }
        circuit.file_lines = circuit.lines.size();
    }

    // Whether the node is the circuit's, as far as the file shows (ngspice itself names a
    // probe it lacks, for a netlist that includes others).
    bool node_in_file(const std::string& node) const
    {
        return node == "0" || circuit.includes || line_of_node(circuit, node) != 0;
    }

    // A probe reads a node of the file, or the current of one of its elements (an inductor's or
    // a voltage source's: their branch).
    void check_probe(const SpiceProbe& p) const
    {
        const auto hash = p.vector.find("#branch");
        if (hash == std::string::npos) {
            for (const std::string& node : {p.vector, p.minus}) {
                if (!node.empty() && !node_in_file(node)) {
                    throw NetlistError(p.origin + ": the netlist " + spice.netlist.string() + " has no node " + node);
                }
            }
            return;
        }
        const std::string element = p.vector.substr(0, hash);
        const std::size_t line = line_of_element(circuit, element);
        if (line == 0 && circuit.includes) {
            return;
        }
        if (line == 0) {
            throw NetlistError(p.origin + ": the netlist " + spice.netlist.string() + " has no element " + element);
        }
        if (element[0] != 'l' && element[0] != 'v' && element[0] != 'e' && element[0] != 'h') {
            throw NetlistError(p.origin + ": " + element + " (" + where(line) +
                               ") has no branch current: probe an inductor's or a voltage source's (i(VNAME))");
        }
    }

    void append_own_lines(double dt, std::int64_t steps)
    {
        for (std::size_t p = 0; p < spice.params.size(); ++p) {
            if (!param_found[p]) {
                throw NetlistError(spice.params[p].origin + ": the netlist " + spice.netlist.string() +
                                   " has no .param " + spice.params[p].name);
            }
        }
        circuit.lines.emplace_back("* simhost: the sources the library's outputs drive, the probes, the transient");
        for (const SpiceSource& s : spice.sources) {
            if (s.name.empty()) {
                continue;
            }
            if (!node_in_file(s.node_pos) || !node_in_file(s.node_neg)) {
                throw NetlistError(s.origin + ": the netlist " + spice.netlist.string() + " has no node " +
                                   (node_in_file(s.node_pos) ? s.node_neg : s.node_pos));
            }
            circuit.lines.push_back(s.name + " " + s.node_pos + " " + s.node_neg + " external");
        }
        std::string save = ".save";
        for (const SpiceProbe& p : spice.probes) {
            check_probe(p);
            save += " " + p.vector + (p.minus.empty() || p.minus == "0" ? "" : " " + p.minus);
        }
        circuit.lines.push_back(save);
        const double stop = static_cast<double>(steps) * dt;
        circuit.lines.push_back(".tran " + number_text(dt) + " " + number_text(stop) + " 0 " + number_text(dt) + " uic");
    }
};

}  // namespace

Circuit make_circuit(const SpiceSettings& spice, double dt, std::int64_t steps)
{
    NetlistReader reader{spice, {}, std::vector<bool>(spice.params.size(), false)};
    reader.circuit.file = spice.netlist;
    reader.read_file();
    reader.append_own_lines(dt, steps);
    return reader.circuit;
}

std::vector<std::filesystem::path> netlist_included_files(const SpiceSettings& spice)
{
    NetlistReader reader{spice, {}, std::vector<bool>(spice.params.size(), false)};
    reader.circuit.file = spice.netlist;
    try {
        reader.read_file();
    } catch (const NetlistError&) {
        // A netlist simhost refuses: its cases read no more than the files seen so far.
    }
    return reader.included;
}

std::string circuit_line_origin(const Circuit& circuit, std::size_t n)
{
    if (n >= 1 && n <= circuit.file_lines) {
        return fmt::format("{}:{}", circuit.file.string(), n);
    }
    return "the lines simhost appends to " + circuit.file.string();
}

std::size_t line_of_element(const Circuit& circuit, const std::string& element)
{
    for (std::size_t i = 0; i < circuit.words.size(); ++i) {
        if (!circuit.words[i].empty() && circuit.words[i][0] == element) {
            return i + 1;
        }
    }
    return 0;
}

std::size_t line_of_node(const Circuit& circuit, const std::string& node)
{
    for (std::size_t i = 0; i < circuit.words.size(); ++i) {
        const auto& w = circuit.words[i];
        if (!w.empty() && w[0][0] != '.' && std::find(w.begin() + 1, w.end(), node) != w.end()) {
            return i + 1;
        }
    }
    return 0;
}
