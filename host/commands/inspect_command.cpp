// simhost inspect: reads a library file's headers (ELF or PE, never loading or running it),
// lists its exports and the libraries it needs, and says whether a simuser host can load it.
// When it cannot, it names the build mistake behind the usual causes: a decorated or mangled
// simuser, no simuser at all, or a DLL that needs a compiler runtime DLL a bare Windows lacks.
#include "commands/inspect_command.h"

#include "commands/exit_status.h"
#include "commands/subcommand.h"

#include "library/elf_reader.h"
#include "library/library_file.h"
#include "library/load_advice.h"
#include "library/needed_libraries.h"
#include "library/pe_reader.h"
#include "library/used_symbols.h"
#include "text/words.h"

#include <CLI/CLI.hpp>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t max_listed_exports = 40;

// What a file that is not ELF or PE looks like, for the one-line answer.
std::string describe_other(const std::vector<unsigned char>& data)
{
    if (data.empty()) {
        return "an empty file";
    }
    std::size_t text = 0;
    const std::size_t probe = data.size() < 4096 ? data.size() : 4096;
    for (std::size_t i = 0; i < probe; ++i) {
        const unsigned char c = data[i];
        if (c == '\n' || c == '\r' || c == '\t' || (c >= 0x20 && c != 0x7f)) {
            ++text;
        }
    }
    if (text == probe) {
        return "a text file";
    }
    if (data.size() >= 4) {
        const unsigned magic = data[0] | data[1] << 8 | data[2] << 16 | static_cast<unsigned>(data[3]) << 24;
        if (magic == 0xfeedface || magic == 0xfeedfacf || magic == 0xcefaedfe || magic == 0xcffaedfe) {
            return "a Mach-O file (macOS), which no Linux or Windows host loads";
        }
    }
    static const char digits[] = "0123456789abcdef";
    std::string start;
    for (std::size_t i = 0; i < data.size() && i < 4; ++i) {
        start += std::string(i ? " " : "") + digits[data[i] >> 4] + digits[data[i] & 0xf];
    }
    return "neither ELF nor PE (it starts with bytes " + start + ")";
}

void list(std::ostream& out, const char* label, const std::vector<std::string>& names, std::size_t extra = 0,
          const char* extra_label = "")
{
    out << "  " << label << " (" << names.size() << "):";
    if (names.empty()) {
        out << " none";
    }
    for (std::size_t i = 0; i < names.size() && i < max_listed_exports; ++i) {
        out << ' ' << names[i];
    }
    if (names.size() > max_listed_exports) {
        out << " ... and " << names.size() - max_listed_exports << " more";
    }
    if (extra != 0) {
        out << " (and " << extra << ' ' << extra_label << ')';
    }
    out << '\n';
}

// Where the dynamic loader finds each library a shared object needs, as this machine is set
// up, one line each under the list of needs.
void print_needs(std::ostream& out, const NeedsCheck& check)
{
    for (const NeededLibrary& n : check.direct) {
        if (n.path) {
            out << "    " << n.name << ": " << n.path->string() << " (" << n.via << ")\n";
        } else {
            out << "    " << n.name << ": NOT FOUND where the loader looks: " << n.looked << '\n';
        }
    }
    for (const NeedsCheck::Indirect& m : check.missing) {
        out << "    " << m.library.name << " (needed by " << m.needed_by << "): NOT FOUND where the loader looks: "
            << m.library.looked << '\n';
    }
}

// Every needed library the loader will not find keeps the library from loading.
void needs_problems(const NeedsCheck& check, std::vector<std::string>& problems)
{
    for (const NeededLibrary& n : check.direct) {
        if (!n.path) {
            problems.push_back("needs " + n.name + ", which the dynamic loader will not find: install it in a system "
                               "folder, or put it beside the library and link with -Wl,-rpath,'$ORIGIN'");
        }
    }
    for (const NeedsCheck::Indirect& m : check.missing) {
        problems.push_back(m.needed_by + " needs " + m.library.name + ", which the dynamic loader will not find");
    }
}

// The file's bytes, or nothing when it is no file to read (said on err) or too large for a
// library (said on out): either way, not a library. Only a regular file is read, and no
// more of it than a library could be.
std::optional<std::vector<unsigned char>> read_or_refuse(const std::string& path, std::ostream& out, std::ostream& err)
{
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        err << "simhost inspect: " << printable(path) << ": is a directory, not a library file\n";
        return std::nullopt;
    }
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (!ec && size > MAX_LIBRARY_BYTES) {
        out << path << ": not a library: " << size << " bytes is far too large for a simuser library\n";
        return std::nullopt;
    }
    LibraryBytes bytes = read_library_file(path);
    if (!bytes.problem.empty()) {
        const bool missing = bytes.problem == "no such file";
        err << "simhost inspect: " << printable(path) << ": "
            << (missing ? std::string("cannot open: ") + std::strerror(ENOENT) : bytes.problem)
            << (bytes.problem.rfind("is ", 0) == 0 ? ", not a library file" : "") << '\n';
        return std::nullopt;
    }
    if (bytes.too_large) {
        out << path << ": not a library: more than " << MAX_LIBRARY_BYTES << " bytes, far too large for a simuser library\n";
        return std::nullopt;
    }
    return std::move(bytes.data);
}

// What the headers say, or nothing when the file is neither ELF nor PE or is damaged (said on out).
std::optional<LibraryFacts> read_facts(const std::string& path, const std::vector<unsigned char>& data, std::ostream& out)
{
    const FileKind kind = file_kind(data);
    const bool elf = kind == FileKind::elf;
    if (kind == FileKind::other) {
        out << path << ": not a library: " << describe_other(data) << '\n';
        return std::nullopt;
    }
    try {
        return elf ? read_elf(data) : read_pe(data);
    } catch (const InspectDamaged& e) {
        out << path << ": not a library: " << (elf ? "an ELF" : "a PE") << " file, truncated or damaged: " << e.what()
            << '\n';
        return std::nullopt;
    }
}

// simuser itself: exported undecorated, or a look-alike that names the build mistake, or missing.
void simuser_problems(std::ostream& out, const LibraryFacts& facts, std::vector<std::string>& problems)
{
    bool has_simuser = false;
    for (const auto& name : facts.exports) {
        has_simuser = has_simuser || name == "simuser";
    }
    if (has_simuser) {
        out << "  simuser: exported undecorated\n";
    } else {
        out << "  simuser: NOT exported under that name\n";
    }
    for (const auto& name : facts.exports) {
        if (const auto advice = simuser_lookalike_advice(name)) {
            out << "  look-alike " << name << ": " << *advice << '\n';
            if (!has_simuser) {
                problems.push_back(name + " instead of simuser: " + *advice);
            }
        }
    }
    if (!has_simuser && problems.empty()) {
        if (facts.simuser_undefined) {
            problems.push_back("it uses simuser but does not define it: the definition is missing from the build");
        } else if (facts.windows) {
            problems.push_back(
                "no export named like simuser: define extern \"C\" __declspec(dllexport) void __cdecl simuser(double, "
                "double, double*, double*)");
        } else {
            problems.push_back(
                "no export named like simuser: define extern \"C\" void simuser(double, double, double*, "
                "double*) with default visibility (check -fvisibility=hidden and the version script)");
        }
    }
    if (has_simuser && !facts.simuser_kind_problem.empty()) {
        problems.push_back("simuser is " + facts.simuser_kind_problem + ", not a function");
    }
}

// A DLL's imports of a compiler runtime: a note, or a problem when a bare Windows lacks it.
void runtime_dll_problems(std::ostream& out, const LibraryFacts& facts, std::vector<std::string>& problems)
{
    for (const auto& dll : facts.needs) {
        if (const auto runtime = runtime_dll_advice(dll)) {
            out << "  " << (runtime->fatal ? "missing on a bare Windows: " : "note: ") << dll << ": " << runtime->problem
                << '\n';
            if (runtime->fatal) {
                problems.push_back("needs " + dll + ", which a bare Windows machine lacks: " + runtime->problem);
            }
        }
    }
}

int verdict(std::ostream& out, const LibraryFacts& facts, const std::vector<std::string>& problems)
{
    if (problems.empty()) {
        out << "verdict: loadable by a " << facts.host << " simuser host\n";
        return code(InspectStatus::loadable);
    }
    out << "verdict: NOT loadable:\n";
    for (const auto& p : problems) {
        out << "  - " << p << '\n';
    }
    return code(InspectStatus::not_loadable);
}

}  // namespace

int inspect_library(const std::string& path, std::ostream& out, std::ostream& err)
{
    const std::optional<std::vector<unsigned char>> data = read_or_refuse(path, out, err);
    if (!data) {
        return code(InspectStatus::not_a_library);
    }
    const std::optional<LibraryFacts> read = read_facts(path, *data, out);
    if (!read) {
        return code(InspectStatus::not_a_library);
    }
    const LibraryFacts& facts = *read;

    out << path << ": " << facts.format << ", " << facts.machine << '\n';
    if (!facts.not_a_library.empty()) {
        out << "verdict: not a library: " << facts.not_a_library << '\n';
        return code(InspectStatus::not_a_library);
    }
    out << "  host: a " << facts.host << " simuser host"
        << (this_host_loads(facts) ? " (this simhost is one)" : " (not this simhost)") << '\n';
    list(out, facts.windows ? "imports DLLs" : "needs", facts.needs);
    // A shared object for this very machine: are its needs where the loader looks?
    std::optional<NeedsCheck> needs;
    if (!facts.windows && !this_host().windows && this_host_loads(facts)) {
        needs = check_needs(path, facts);
        print_needs(out, *needs);
    }
    // What it uses from those libraries: there when it is loaded?
    const UsedSymbols used = facts.windows ? check_dll_imports(path, facts)
                           : needs         ? check_used_symbols(path, facts)
                                           : UsedSymbols{};
    for (const std::string& line : used.report) {
        out << line << '\n';
    }
    list(out, "exports", facts.exports, facts.unnamed_exports, "by ordinal only");

    std::vector<std::string> problems;  // each one keeps the library from loading
    simuser_problems(out, facts, problems);
    if (facts.windows) {
        runtime_dll_problems(out, facts, problems);
    }
    if (needs) {
        needs_problems(*needs, problems);
    }
    problems.insert(problems.end(), used.problems.begin(), used.problems.end());
    return verdict(out, facts, problems);
}

Subcommand add_inspect_command(CLI::App& simhost)
{
    auto library = std::make_shared<std::string>();
    auto* app = simhost.add_subcommand("inspect", "Say what a library file is and whether a simuser host can load it, without running it");
    app->add_option("library", *library, "Library file (.so or .dll)")->required();
    app->footer(INSPECT_EXIT_STATUS_HELP);
    return {app, [library](std::ostream& out, std::ostream& err) { return inspect_library(*library, out, err); }};
}
