/*
 * Decides, without loading it, whether this build of simhost could load a given library file, and
 * words the reason when it could not. The checks run from cheap to costly: the path and size, the
 * leading magic bytes, the ELF header's machine, then a full parse by read_elf or read_pe whose
 * facts are compared with the host description fixed at compile time. The first check that fails
 * supplies the answer.
 */
#include "library_check.h"

#include "elf_reader.h"
#include "pe_reader.h"

#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A simuser library is small; a file much larger is not read whole.
constexpr std::uintmax_t max_file_size = 1ull << 30;

// What this simhost loads, as the readers describe it.
struct ThisHost {
    bool windows;
    // For ELF this must equal the text library_file_problem builds from the header, since that
    // check compares the whole string; the check after parsing needs only a prefix.
    const char* format_prefix;  // LibraryFacts::format starts with it
    const char* machine;
    const char* name;
};

// The _WIN32 cases come first because a Windows build defines __i386__ or __x86_64__ too and would
// otherwise describe itself as an ELF host.
constexpr ThisHost this_host()
{
#if defined(_WIN32) && defined(__i386__)
    return {true, "PE32 DLL", "i386", "32-bit x86 Windows DLLs"};
#elif defined(_WIN32) && defined(__x86_64__)
    return {true, "PE32+ DLL", "x86-64", "64-bit x86-64 Windows DLLs"};
#elif defined(__x86_64__)
    return {false, "ELF 64-bit little-endian", "x86-64", "64-bit x86-64 ELF shared objects"};
#elif defined(__i386__)
    return {false, "ELF 32-bit little-endian", "i386", "32-bit i386 ELF shared objects"};
#elif defined(__aarch64__)
    return {false, "ELF 64-bit little-endian", "AArch64", "64-bit AArch64 ELF shared objects"};
#else
    return {false, "", "", ""};
#endif
}


}  // namespace

// Returns an empty string when nothing speaks against the file, otherwise a phrase without the
// file's name.
std::string library_file_problem(const fs::path& file)
{
    std::error_code ec;
    if (!fs::exists(file, ec)) {
        return "no such file";
    }
    if (!fs::is_regular_file(file, ec)) {
        return "not a regular file";
    }
    const std::uintmax_t size = fs::file_size(file, ec);
    if (ec) {
        return "cannot read it: " + ec.message();
    }
    if (size > max_file_size) {
        return "not a library: " + std::to_string(size) + " bytes is far too large for a simuser library";
    }
    std::ifstream in(file, std::ios::binary);
    // The size limit above keeps this cast lossless even where size_t has 32 bits.
    std::vector<unsigned char> data(static_cast<std::size_t>(size));
    in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
    // An empty file passes here, as reading 0 bytes succeeds, and gets its own message below.
    if (!in || static_cast<std::uintmax_t>(in.gcount()) != size) {
        return "cannot read it";
    }
    const bool elf = data.size() >= 4 && data[0] == 0x7f && data[1] == 'E' && data[2] == 'L' && data[3] == 'F';
    const bool pe = data.size() >= 2 && data[0] == 'M' && data[1] == 'Z';
    if (!elf && !pe) {
        return data.empty() ? "not a library: an empty file" : "not a library: neither an ELF shared object nor a DLL";
    }
    constexpr ThisHost host = this_host();
    // An ELF file's class and machine come first: a library for another architecture is
    // that, even when the rest would not parse as this host reads it.
    if (elf && data.size() >= 20 && (data[5] == 1 || data[5] == 2)) {
        const bool little = data[5] == 1;
        // The machine field sits at bytes 18 and 19 in both ELF classes, in the file's own byte
        // order: 3e 00 in a little-endian file and 00 3e in a big-endian one both give 62.
        const unsigned machine = little ? data[18] | data[19] << 8 : data[19] | data[18] << 8;
        const char* bits = data[4] == 1 ? "32-bit" : data[4] == 2 ? "64-bit" : "unknown-class";
        const std::string format = std::string("ELF ") + bits + (little ? " little-endian" : " big-endian");
        const std::string name = elf_machine_name(machine);
        if (host.windows || format != host.format_prefix || name != host.machine) {
            return "a library for another system or architecture (" + format + ", " + name + "): this simhost loads " +
                   host.name;
        }
    }
    LibraryFacts facts;
    try {
        facts = elf ? read_elf(data) : read_pe(data);
    } catch (const InspectDamaged& e) {
        return std::string("truncated or damaged ") + (elf ? "ELF" : "PE") + " file: " + e.what();
    }
    if (!facts.not_a_library.empty()) {
        return "not a library: " + facts.not_a_library;
    }
    // rfind from position 0 is a starts-with test: "PE32+ DLL" does not begin with "PE32 DLL", so
    // the two DLL kinds stay apart.
    if (facts.windows != host.windows || facts.format.rfind(host.format_prefix, 0) != 0 || facts.machine != host.machine) {
        // The simulator's own platform: the same host, built for it, runs the DLL.
        const bool win32_dll = facts.windows && !host.windows && facts.machine == "i386";
        return "a library for another system or architecture (" + facts.format + ", " + facts.machine +
               "): this simhost loads " + host.name +
               (win32_dll ? "; a 32-bit Windows DLL runs in simhost.exe (build-win32/host/simhost.exe), under Wine on Linux"
                          : "");
    }
    if (!facts.simuser_kind_problem.empty()) {
        return "simuser is " + facts.simuser_kind_problem + ", not a function";
    }
    return {};
}
