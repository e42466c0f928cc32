// simhost inspect: reads a library file's headers (ELF or PE, never loading or running it),
// lists its exports and the libraries it needs, and says whether a simuser host can load it.
// When it cannot, it names the build mistake behind the usual causes: a decorated or mangled
// simuser, no simuser at all, or a DLL that needs a compiler runtime DLL a bare Windows lacks.
#include "inspect.h"

#include "elf_reader.h"
#include "pe_reader.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

// A simuser library is small; anything much larger is not worth reading into memory.
constexpr std::uintmax_t max_file_size = 1ull << 30;
// Limits what list prints, not what is checked: with 45 names it prints 40 and "... and 5 more",
// while the search for simuser still goes through them all.
constexpr std::size_t max_listed_exports = 40;

std::string lower(std::string s)
{
    // The cast to unsigned char matters: tolower is undefined for negative values, which a plain
    // char above 0x7f can be.
    for (char& c : s) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

bool starts_with(const std::string& s, const char* prefix)
{
    // Searching backwards from position 0 can match at the start alone, so the rest of s is not
    // scanned.
    return s.rfind(prefix, 0) == 0;
}

// "N" when text is "simuser@N" after prefix; nothing otherwise.
std::optional<std::string> stdcall_bytes(const std::string& name, const std::string& prefix)
{
    const std::string stem = prefix + "simuser@";
    // Something must follow the @: with an empty prefix "simuser@24" gives "24", while "simuser@"
    // and "simuser@24x" give nothing.
    if (!starts_with(name, stem.c_str()) || name.size() == stem.size()) {
        return std::nullopt;
    }
    const std::string digits = name.substr(stem.size());
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    return digits;
}

// Shared by the plain stdcall advice and the advice for names that are both mangled and stdcall.
const char* const cdecl_fix =
    "declare simuser __cdecl (the default; not __stdcall, WINAPI or CALLBACK): the host calls it as cdecl, so "
    "only renaming the export (a .def file, --kill-at) would leave the stack wrong after every call";

}  // namespace

// Explains how an exported name misses being simuser; nothing for simuser itself or for an
// unrelated name. The tests run from exact decorations to the loose substring search at the end,
// which would otherwise catch "simuser@24" and give it the vaguer advice.
std::optional<std::string> simuser_lookalike_advice(const std::string& name)
{
    if (name == "simuser") {
        return std::nullopt;
    }
    for (const char* prefix : {"", "_"}) {
        if (const auto bytes = stdcall_bytes(name, prefix)) {
            std::string advice = "stdcall decoration: " + std::string(cdecl_fix);
            // On 32-bit x86 two doubles of 8 bytes and two pointers of 4 make 24. Another number,
            // as in "_simuser@16", means the parameters differ too, so the calling convention is
            // not the only thing to change.
            if (*bytes != "24") {
                advice += "; and @" + *bytes +
                          " means arguments of " + *bytes +
                          " bytes, not the 24 of (double, double, const double*, double*): check the signature";
            }
            return advice;
        }
    }
    // Fastcall puts an @ in front as well, as in "@simuser@24".
    if (stdcall_bytes(name, "@")) {
        return "fastcall decoration: declare simuser __cdecl, not __fastcall";
    }
    if (name == "_simuser") {
        return "a leading underscore: export the plain name simuser (check the .def file or the name in the source, "
               "and options such as --add-stdcall-underscore)";
    }
    // Itanium mangling writes the length before each name, hence the 7: a free function with the
    // expected parameters is "_Z7simuserddPKdPd".
    const bool itanium = starts_with(name, "_Z") && name.find("7simuser") != std::string::npos;
    const bool msvc = starts_with(name, "?simuser@");
    if (itanium || msvc) {
        std::string advice =
            "a C++-mangled name: declare it extern \"C\" (at namespace scope, not a class member or overload)";
        // In a Visual C++ name, YG after the @@ marks a free function that is __stdcall; a __cdecl
        // one has YA there.
        if (msvc && name.find("@@YG") != std::string::npos) {
            advice += ", and __cdecl instead of __stdcall";
        }
        // Itanium mangling has no @ of its own here, so one in the name comes from a stdcall
        // suffix such as "@24".
        if (itanium && name.find('@') != std::string::npos) {
            advice += "; it is also stdcall: " + std::string(cdecl_fix);
        }
        return advice;
    }
    const std::string low = lower(name);
    // Differs in case alone, as "SimUser" does. The search below takes names with more around it,
    // such as "my_simuser_v2".
    if (low == "simuser") {
        return "the host looks up the name in lower case, exactly simuser";
    }
    if (low.find("simuser") != std::string::npos) {
        return "a different name: the host looks up exactly simuser";
    }
    return std::nullopt;
}

// Tells whether a needed DLL is a compiler runtime and how to avoid needing it; nothing for any
// other DLL. The fatal member of the result decides whether inspect_library counts it as a problem
// or prints a note.
std::optional<RuntimeDllAdvice> runtime_dll_advice(const std::string& dll)
{
    // Windows ignores case in DLL names, so the prefixes below are all in lower case.
    const std::string name = lower(dll);
    if (starts_with(name, "libgcc_s_")) {
        return RuntimeDllAdvice{"the MinGW compiler runtime: link with -static-libgcc (or -static)"};
    }
    if (starts_with(name, "libstdc++-")) {
        return RuntimeDllAdvice{"the MinGW C++ library: link with -static-libstdc++ (or -static)"};
    }
    if (starts_with(name, "libwinpthread-")) {
        return RuntimeDllAdvice{"the MinGW threads library: link with -static"};
    }
    for (const char* prefix : {"libssp-", "libgomp-", "libquadmath-", "libatomic-", "libgfortran-"}) {
        if (starts_with(name, prefix)) {
            return RuntimeDllAdvice{"a MinGW runtime library: link with -static"};
        }
    }
    if (name == "ucrtbased.dll") {
        return RuntimeDllAdvice{"the debug C runtime, present only where Visual Studio is installed: build Release (/MD or "
                          "/MT, not /MDd or /MTd)"};
    }
    for (const char* prefix : {"msvcp", "msvcr", "vcruntime", "concrt", "vccorlib"}) {
        if (!starts_with(name, prefix)) {
            continue;
        }
        // msvcp140d.dll, vcruntime140_1d.dll, msvcp140d_atomic_wait.dll: digits, perhaps
        // "_N", then "d" for the debug build.
        auto skip_digits = [&](std::size_t i) {
            while (i < name.size() && name[i] >= '0' && name[i] <= '9') {
                ++i;
            }
            return i;
        };
        // From here i walks past the version. For "vcruntime140_1d.dll" it starts at 9, moves to
        // 12 after "140" and to 14 after "_1", where the "d" of the debug build stands.
        std::size_t i = skip_digits(std::strlen(prefix));
        if (i == std::strlen(prefix)) {
            continue;  // msvcrt.dll and the like: part of Windows
        }
        // A digit must follow the underscore, so "msvcp140_atomic_wait.dll" keeps i at the
        // underscore and is not taken for a debug build.
        if (i + 1 < name.size() && name[i] == '_' && name[i + 1] >= '0' && name[i + 1] <= '9') {
            i = skip_digits(i + 1);
        }
        // The "d" alone is not enough: it must end the name before ".dll" or be followed by an
        // underscore.
        if (i < name.size() && name[i] == 'd' && (name.compare(i, 5, "d.dll") == 0 || name.compare(i, 2, "d_") == 0)) {
            return RuntimeDllAdvice{"a debug runtime of Visual C++, present only where Visual Studio is installed: build "
                              "Release (/MD or /MT, not /MDd or /MTd)"};
        }
        // The false makes this a note: the library still counts as loadable, since the
        // Redistributable can supply the DLL.
        return RuntimeDllAdvice{"the Visual C++ runtime: a machine without the Visual C++ Redistributable lacks it (link "
                          "with /MT to avoid it)",
                          false};
    }
    return std::nullopt;
}

namespace {

// Does this very program's platform load the library (so that run and replay take it here)?
bool this_simhost_loads(const LibraryFacts& facts)
{
#if defined(_WIN32) && defined(__i386__)
    // The platform is chosen when simhost is compiled. On a platform with no branch here the
    // answer is false for every library.
    return facts.windows && facts.format == "PE32 DLL" && facts.machine == "i386";
#elif defined(_WIN32) && defined(__x86_64__)
    return facts.windows && facts.format == "PE32+ DLL" && facts.machine == "x86-64";
#elif defined(__linux__) && defined(__x86_64__)
    return !facts.windows && starts_with(facts.format, "ELF 64-bit little-endian") && facts.machine == "x86-64";
#elif defined(__linux__) && defined(__i386__)
    return !facts.windows && starts_with(facts.format, "ELF 32-bit little-endian") && facts.machine == "i386";
#elif defined(__linux__) && defined(__aarch64__)
    return !facts.windows && starts_with(facts.format, "ELF 64-bit little-endian") && facts.machine == "AArch64";
#else
    (void)facts;
    return false;
#endif
}

// What a file that is not ELF or PE looks like, for the one-line answer.
std::string describe_other(const std::vector<unsigned char>& data)
{
    // Must come first: with no bytes to probe, text and probe would both be 0 and the file would
    // pass as text.
    if (data.empty()) {
        return "an empty file";
    }
    std::size_t text = 0;
    const std::size_t probe = data.size() < 4096 ? data.size() : 4096;
    for (std::size_t i = 0; i < probe; ++i) {
        const unsigned char c = data[i];
        // Bytes from 0x80 up count as text, so UTF-8 passes. One other control character or a 0x7f
        // in the first 4096 bytes is enough to rule text out.
        if (c == '\n' || c == '\r' || c == '\t' || (c >= 0x20 && c != 0x7f)) {
            ++text;
        }
    }
    if (text == probe) {
        return "a text file";
    }
    if (data.size() >= 4) {
        // The bytes are joined with the first one lowest, whatever the host's byte order. The last
        // two constants are the first two with their bytes reversed, so files of either byte order
        // match.
        const unsigned magic = data[0] | data[1] << 8 | data[2] << 16 | static_cast<unsigned>(data[3]) << 24;
        if (magic == 0xfeedface || magic == 0xfeedfacf || magic == 0xcefaedfe || magic == 0xcffaedfe) {
            return "a Mach-O file (macOS), which no Linux or Windows host loads";
        }
    }
    static const char digits[] = "0123456789abcdef";
    std::string start;
    for (std::size_t i = 0; i < data.size() && i < 4; ++i) {
        // Two hex digits per byte, high half first, so the byte 0x5a prints as "5a".
        start += std::string(i ? " " : "") + digits[data[i] >> 4] + digits[data[i] & 0xf];
    }
    return "neither ELF nor PE (it starts with bytes " + start + ")";
}

void list(std::ostream& out, const char* label, const std::vector<std::string>& names, std::size_t extra = 0,
          const char* extra_label = "")
{
    // The count is the full number of names, even when fewer are printed. extra is for items
    // without a name, which it leaves out.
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

}  // namespace

// Returns 0 when a simuser host can load the library, 1 when it cannot, with the reasons listed,
// and 2 when the file cannot be read or is no library. Failures to read go to err, and findings
// about the file to out.
int inspect_library(const std::string& path, std::ostream& out, std::ostream& err)
{
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        err << "simhost inspect: " << path << ": is a directory, not a library file\n";
        return 2;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        err << "simhost inspect: " << path << ": cannot open: " << std::strerror(errno) << '\n';
        return 2;
    }
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    // If the size cannot be told, ec is set and the limit is not applied; the file is then read to
    // its end below.
    if (!ec && size > max_file_size) {
        out << path << ": not a library: " << size << " bytes is far too large for a simuser library\n";
        return 2;
    }
    std::vector<unsigned char> data;
    if (!ec) {
        data.resize(static_cast<std::size_t>(size));
        in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
        // Keeps what was really read, in case the file became shorter after its size was taken. A
        // short read does not set bad(), so it passes the check below and the header reader judges
        // the data.
        data.resize(static_cast<std::size_t>(in.gcount()));
    } else {
        data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (in.bad()) {
        err << "simhost inspect: " << path << ": read error\n";
        return 2;
    }

    // The sizes are tested before the bytes, so a file of 0 to 3 bytes is not read past its end.
    const bool elf = data.size() >= 4 && data[0] == 0x7f && data[1] == 'E' && data[2] == 'L' && data[3] == 'F';
    const bool pe = data.size() >= 2 && data[0] == 'M' && data[1] == 'Z';
    if (!elf && !pe) {
        out << path << ": not a library: " << describe_other(data) << '\n';
        return 2;
    }
    LibraryFacts facts;
    try {
        facts = elf ? read_elf(data) : read_pe(data);
    } catch (const InspectDamaged& e) {
        out << path << ": not a library: " << (elf ? "an ELF" : "a PE") << " file, truncated or damaged: " << e.what()
            << '\n';
        return 2;
    }

    out << path << ": " << facts.format << ", " << facts.machine << '\n';
    // The headers were readable but rule out a library, so the export and import checks are
    // skipped.
    if (!facts.not_a_library.empty()) {
        out << "verdict: not a library: " << facts.not_a_library << '\n';
        return 2;
    }
    out << "  host: a " << facts.host << " simuser host"
        << (this_simhost_loads(facts) ? " (this simhost is one)" : " (not this simhost)") << '\n';
    list(out, facts.windows ? "imports DLLs" : "needs", facts.needs);
    list(out, "exports", facts.exports, facts.unnamed_exports, "by ordinal only");

    // Collected from all the checks below before the verdict, so one run shows every reason found.
    // An empty list means loadable.
    std::vector<std::string> problems;  // each one keeps the library from loading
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
            // A look-alike beside a real simuser is printed but does no harm: a library exporting
            // both "simuser" and "simuser@24" can still be loadable.
            if (!has_simuser) {
                problems.push_back(name + " instead of simuser: " + *advice);
            }
        }
    }
    // The general advice is for when no look-alike has explained the missing name. An undefined
    // simuser is tested first, because it points to a more exact cause than a missing export.
    if (!has_simuser && problems.empty()) {
        if (facts.simuser_undefined) {
            problems.push_back("it uses simuser but does not define it: the definition is missing from the build");
        } else if (facts.windows) {
            problems.push_back(
                "no export named like simuser: define extern \"C\" __declspec(dllexport) void __cdecl simuser(double, "
                "double, const double*, double*)");
        } else {
            problems.push_back(
                "no export named like simuser: define extern \"C\" void simuser(double, double, const double*, "
                "double*) with default visibility (check -fvisibility=hidden and the version script)");
        }
    }
    // The name alone is not enough: a simuser that is not a function cannot be called.
    if (has_simuser && !facts.simuser_kind_problem.empty()) {
        problems.push_back("simuser is " + facts.simuser_kind_problem + ", not a function");
    }
    // The table of runtimes holds Windows DLLs, so the needs of an ELF library are listed above
    // but not judged.
    if (facts.windows) {
        for (const auto& dll : facts.needs) {
            if (const auto runtime = runtime_dll_advice(dll)) {
                out << "  " << (runtime->fatal ? "missing on a bare Windows: " : "note: ") << dll << ": "
                    << runtime->problem << '\n';
                if (runtime->fatal) {
                    problems.push_back("needs " + dll + ", which a bare Windows machine lacks: " + runtime->problem);
                }
            }
        }
    }

    if (problems.empty()) {
        out << "verdict: loadable by a " << facts.host << " simuser host\n";
        return 0;
    }
    out << "verdict: NOT loadable:\n";
    for (const auto& p : problems) {
        out << "  - " << p << '\n';
    }
    return 1;
}
