/*
 * Decides, without loading it, whether this host can use a library file, and puts the first
 * obstacle found into one line of text. Control runs from size and readability, through the magic
 * bytes, to a parse of the headers, and each step relies on the ones before it. ELF identity is
 * judged ahead of the full parse, so a foreign library is called foreign rather than damaged. An
 * empty string means that no step objected.
 */
#include "library/library_check.h"

#include "library/elf_reader.h"
#include "library/library_file.h"
#include "library/pe_reader.h"

#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;


namespace {

// An ELF file's class and machine come first: a library for another architecture is that,
// even when the rest would not parse as this host reads it. Empty when they are this host's
// (or cannot be read here).
std::string elf_identity_problem(const std::vector<unsigned char>& data, const ThisHost& host)
{
    // Byte 5 holds the byte order and bytes 18 and 19 the machine, so a shorter file cannot be
    // judged here and goes on to read_elf.
    if (data.size() < 20 || (data[5] != 1 && data[5] != 2)) {
        return {};
    }
    const bool little = data[5] == 1;
    // Joined in the file's own byte order: 3e 00 in a little-endian file and 00 3e in a big-endian
    // one both give 62.
    const unsigned machine = little ? data[18] | data[19] << 8 : data[19] | data[18] << 8;
    const char* bits = data[4] == 1 ? "32-bit" : data[4] == 2 ? "64-bit" : "unknown-class";
    const std::string format = std::string("ELF ") + bits + (little ? " little-endian" : " big-endian");
    const std::string name = elf_machine_name(machine);
    if (host.windows || format != host.format_prefix || name != host.machine) {
        return "a library for another system or architecture (" + format + ", " + name + "): this simhost loads " +
               host.name;
    }
    return {};
}

// What the headers say against loading the library here; empty when nothing.
std::string facts_problem(const LibraryFacts& facts, const ThisHost& host)
{
    if (!facts.not_a_library.empty()) {
        return "not a library: " + facts.not_a_library;
    }
    if (!this_host_loads(facts)) {
        // The simulator's own platform: the same host, built for it, runs the DLL.
        const bool win32_dll = facts.windows && !host.windows && facts.machine == "i386";
        return "a library for another system or architecture (" + facts.format + ", " + facts.machine +
               "): this simhost loads " + host.name +
               (win32_dll ? "; a 32-bit Windows DLL runs in simhost.exe (build-win32/host/simhost.exe), under Wine on Linux"
                          : "");
    }
    // Reached only for a library of this host's own system and machine, so a foreign one is
    // reported as foreign first.
    if (!facts.simuser_kind_problem.empty()) {
        return "simuser is " + facts.simuser_kind_problem + ", not a function";
    }
    return {};
}

}  // namespace

std::string library_file_problem(const fs::path& file)
{
    // When the size cannot be had, ec is set and the returned size means nothing;
    // read_library_file then supplies the reason.
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(file, ec);
    if (!ec && size > MAX_LIBRARY_BYTES) {
        return "not a library: " + std::to_string(size) + " bytes is far too large for a simuser library";
    }
    const LibraryBytes bytes = read_library_file(file);
    if (!bytes.problem.empty()) {
        // Problems worded as "is a fifo" become "is a fifo, not a library file"; others, such as
        // "read error", stand as they are.
        return bytes.problem.rfind("is ", 0) == 0 ? bytes.problem + ", not a library file" : bytes.problem;
    }
    if (bytes.too_large) {
        return "not a library: more than " + std::to_string(MAX_LIBRARY_BYTES) + " bytes, far too large for a simuser library";
    }
    const std::vector<unsigned char>& data = bytes.data;
    const FileKind kind = file_kind(data);
    const bool elf = kind == FileKind::elf;
    if (kind == FileKind::other) {
        return data.empty() ? "not a library: an empty file" : "not a library: neither an ELF shared object nor a DLL";
    }
    const ThisHost host = this_host();
    if (elf) {
        if (std::string problem = elf_identity_problem(data, host); !problem.empty()) {
            return problem;
        }
    }
    LibraryFacts facts;
    try {
        facts = elf ? read_elf(data) : read_pe(data);
    } catch (const InspectDamaged& e) {
        return std::string("truncated or damaged ") + (elf ? "ELF" : "PE") + " file: " + e.what();
    }
    return facts_problem(facts, host);
}
