// ELF shared objects, 32- and 64-bit, either byte order, read as bytes: the file header,
// the section headers (for the dynamic symbol table) and the dynamic section (for the
// libraries it needs). The layout constants below are those of the ELF format itself; they
// are written out here rather than taken from a system header so that the reader builds
// the same on every platform simhost runs on.
#include "library/elf_reader.h"

#include <string>
#include <unordered_set>

namespace {

// e_ident
constexpr unsigned ei_class = 4;
constexpr unsigned ei_data = 5;
constexpr unsigned elfclass32 = 1;
constexpr unsigned elfclass64 = 2;
constexpr unsigned elfdata2lsb = 1;
constexpr unsigned elfdata2msb = 2;
// e_type
constexpr unsigned et_rel = 1;
constexpr unsigned et_exec = 2;
constexpr unsigned et_dyn = 3;
constexpr unsigned et_core = 4;
// sh_type
constexpr unsigned sht_dynamic = 6;
constexpr unsigned sht_dynsym = 11;
// symbols
constexpr unsigned shn_undef = 0;
constexpr unsigned stb_global = 1;
constexpr unsigned stb_weak = 2;
constexpr unsigned stb_gnu_unique = 10;
constexpr unsigned stt_notype = 0;
constexpr unsigned stt_object = 1;
constexpr unsigned stt_func = 2;
constexpr unsigned stt_gnu_ifunc = 10;
constexpr unsigned stv_default = 0;
constexpr unsigned stv_protected = 3;
// dynamic tags
constexpr std::uint64_t dt_null = 0;
constexpr std::uint64_t dt_needed = 1;
constexpr std::uint64_t dt_rpath = 15;
constexpr std::uint64_t dt_runpath = 29;
constexpr std::uint64_t dt_flags_1 = 0x6ffffffb;
constexpr std::uint64_t df_1_pie = 0x08000000;


struct Section {
    std::uint32_t type = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint32_t link = 0;
    std::uint64_t entsize = 0;
};

// The file header's fields that the reader needs, with the class and byte order of e_ident.
struct ElfHeader {
    unsigned cls = 0;
    unsigned order = 0;
    bool wide = false;  // 64-bit
    unsigned type = 0;
    unsigned machine = 0;
    std::uint64_t shoff = 0;
    unsigned shentsize = 0;
    unsigned shnum = 0;
    unsigned word() const { return wide ? 8 : 4; }  // size of addresses and offsets
};

// The file as the table readers see it: its bytes in its byte order, its class and its
// section headers.
struct ElfFile {
    const FileBytes& f;
    bool wide;
    std::vector<Section> sections;
    unsigned word() const { return wide ? 8 : 4; }
};

// The identification (class and byte order, each one the reader knows) and the file header.
ElfHeader read_header(const std::vector<unsigned char>& data)
{
    const FileBytes probe(data);
    probe.require(0, 16, "ELF identification");
    ElfHeader h;
    h.cls = probe.u8(ei_class, "ELF class");
    h.order = probe.u8(ei_data, "ELF byte order");
    if (h.cls != elfclass32 && h.cls != elfclass64) {
        throw InspectDamaged("ELF class " + std::to_string(h.cls) + " is neither 32- nor 64-bit");
    }
    if (h.order != elfdata2lsb && h.order != elfdata2msb) {
        throw InspectDamaged("ELF byte order " + std::to_string(h.order) + " is neither little- nor big-endian");
    }
    h.wide = h.cls == elfclass64;
    const FileBytes f(data, h.order == elfdata2msb);
    f.require(0, h.wide ? 64 : 52, "ELF header");
    h.type = f.u16(16, "e_type");
    h.machine = f.u16(18, "e_machine");
    h.shoff = f.u(h.wide ? 40 : 32, h.word(), "e_shoff");
    h.shentsize = f.u16(h.wide ? 58 : 46, "e_shentsize");
    h.shnum = f.u16(h.wide ? 60 : 48, "e_shnum");
    return h;
}

// The facts the header alone gives: format, machine and host, and why a file of another
// type is not a library.
LibraryFacts header_facts(const ElfHeader& h)
{
    LibraryFacts facts;
    facts.machine = elf_machine_name(h.machine);
    facts.elf_class = h.cls;
    facts.elf_data = h.order;
    facts.elf_machine = h.machine;
    const std::string bits = h.wide ? "64-bit" : "32-bit";
    const std::string endian = h.order == elfdata2lsb ? "little-endian" : "big-endian";
    facts.host = bits + " " + facts.machine + " Linux (or other ELF system)";
    const std::string format = "ELF " + bits + " " + endian;
    switch (h.type) {
    case et_dyn: facts.format = format + " shared object"; break;
    case et_exec: facts.format = format + " executable"; break;
    case et_rel: facts.format = format + " relocatable object"; break;
    case et_core: facts.format = format + " core dump"; break;
    default: facts.format = format + " file of type " + std::to_string(h.type); break;
    }
    if (h.type == et_rel) {
        facts.not_a_library = "an object file (.o), not yet linked: link it with -shared into a library";
    } else if (h.type != et_dyn) {
        facts.not_a_library = "not a shared object: build it with -shared (and -fPIC)";
    }
    return facts;
}

// The section header table, which must be there (the dynamic symbol table is found through it).
std::vector<Section> read_sections(const FileBytes& f, const ElfHeader& h)
{
    const std::uint64_t min_entsize = h.wide ? 64 : 40;
    if (h.shnum == 0 || h.shoff == 0) {
        throw InspectDamaged("no section headers, so no symbol table can be found");
    }
    if (h.shentsize < min_entsize) {
        throw InspectDamaged("section header size " + std::to_string(h.shentsize) + " is too small");
    }
    f.require(h.shoff, static_cast<std::uint64_t>(h.shnum) * h.shentsize, "section header table");

    std::vector<Section> sections(h.shnum);
    for (unsigned i = 0; i < h.shnum; ++i) {
        const std::uint64_t at = h.shoff + static_cast<std::uint64_t>(i) * h.shentsize;
        Section& s = sections[i];
        s.type = f.u32(at + 4, "sh_type");
        s.offset = f.u(at + (h.wide ? 24 : 16), h.word(), "sh_offset");
        s.size = f.u(at + (h.wide ? 32 : 20), h.word(), "sh_size");
        s.link = f.u32(at + (h.wide ? 40 : 24), "sh_link");
        s.entsize = f.u(at + (h.wide ? 56 : 36), h.word(), "sh_entsize");
    }
    return sections;
}

// The string table a section links to (sh_link), checked to lie in the file.
const Section& linked_strings(const ElfFile& elf, const Section& s, const char* what)
{
    if (s.link >= elf.sections.size()) {
        throw InspectDamaged(std::string(what) + " links to section " + std::to_string(s.link) +
                             ", which does not exist");
    }
    const Section& strings = elf.sections[s.link];
    elf.f.require(strings.offset, strings.size, "string table");
    return strings;
}

// The string at offset in a string table (the offset checked by the caller).
std::string table_string(const ElfFile& elf, const Section& strings, std::uint64_t offset, const char* what)
{
    return elf.f.c_string(strings.offset + offset, strings.offset + strings.size, what);
}

// The names already listed as exports and as used without a definition.
struct SymbolNames {
    std::unordered_set<std::string> exported;
    std::unordered_set<std::string> undefined;
};

// One entry of the dynamic symbol table: a global definition of default or protected
// visibility is an export (once, whatever its versions), a global reference without a
// definition a use of another library's symbol; simuser is also looked at for a reference
// without a definition and for a definition that is no function.
void read_symbol(const ElfFile& elf, std::uint64_t at, const Section& strings, SymbolNames& seen, LibraryFacts& facts)
{
    const FileBytes& f = elf.f;
    const std::uint32_t name = f.u32(at, "st_name");
    const unsigned info = f.u8(at + (elf.wide ? 4 : 12), "st_info");
    const unsigned other = f.u8(at + (elf.wide ? 5 : 13), "st_other");
    const unsigned shndx = f.u16(at + (elf.wide ? 6 : 14), "st_shndx");
    const unsigned bind = info >> 4;
    const unsigned kind = info & 0xf;
    const unsigned visibility = other & 3;
    if (bind != stb_global && bind != stb_weak && bind != stb_gnu_unique) {
        return;
    }
    if (name >= strings.size) {
        throw InspectDamaged("symbol name offset " + std::to_string(name) + " lies outside its string table");
    }
    const std::string symbol = table_string(elf, strings, name, "symbol name");
    if (shndx == shn_undef) {
        facts.simuser_undefined = facts.simuser_undefined || symbol == "simuser";
        if (bind != stb_weak && !symbol.empty() && seen.undefined.insert(symbol).second) {
            facts.undefined.push_back(symbol);
        }
        return;
    }
    if (visibility != stv_default && visibility != stv_protected) {
        return;
    }
    if (seen.exported.insert(symbol).second) {
        facts.exports.push_back(symbol);
    }
    if (symbol == "simuser" && kind != stt_func && kind != stt_gnu_ifunc && kind != stt_notype) {
        facts.simuser_kind_problem = kind == stt_object ? "a data object" : "not a function";
    }
}

void read_dynamic_symbols(const ElfFile& elf, const Section& s, SymbolNames& seen, LibraryFacts& facts)
{
    const std::uint64_t symsize = elf.wide ? 24 : 16;
    const std::uint64_t entsize = s.entsize >= symsize ? s.entsize : symsize;
    elf.f.require(s.offset, s.size, "dynamic symbol table");
    const Section& strings = linked_strings(elf, s, "dynamic symbol table");
    const std::uint64_t count = s.size / entsize;
    for (std::uint64_t i = 1; i < count; ++i) {  // entry 0 is always the null symbol
        read_symbol(elf, s.offset + i * entsize, strings, seen, facts);
    }
}

// The dynamic section up to DT_NULL: the libraries it needs, its search paths, and the
// flag that makes it a position-independent executable.
void read_dynamic_section(const ElfFile& elf, const Section& s, LibraryFacts& facts)
{
    const FileBytes& f = elf.f;
    const unsigned word = elf.word();
    const std::uint64_t dynsize = elf.wide ? 16 : 8;
    f.require(s.offset, s.size, "dynamic section");
    const Section& strings = linked_strings(elf, s, "dynamic section");
    for (std::uint64_t at = s.offset; at + dynsize <= s.offset + s.size; at += dynsize) {
        const std::uint64_t tag = f.u(at, word, "d_tag");
        const std::uint64_t value = f.u(at + word, word, "d_val");
        if (tag == dt_null) {
            break;
        }
        if (tag == dt_needed) {
            if (value >= strings.size) {
                throw InspectDamaged("needed library name offset lies outside its string table");
            }
            facts.needs.push_back(table_string(elf, strings, value, "needed library name"));
        } else if (tag == dt_rpath || tag == dt_runpath) {
            if (value >= strings.size) {
                throw InspectDamaged("library search path offset lies outside its string table");
            }
            (tag == dt_rpath ? facts.rpath : facts.runpath) = table_string(elf, strings, value, "library search path");
        } else if (tag == dt_flags_1 && (value & df_1_pie) != 0) {
            facts.not_a_library = "a position-independent executable: build the library with -shared";
        }
    }
}

}  // namespace

LibraryFacts read_elf(const std::vector<unsigned char>& data)
{
    const ElfHeader header = read_header(data);
    LibraryFacts facts = header_facts(header);
    if (!facts.not_a_library.empty()) {
        return facts;
    }
    const FileBytes f(data, header.order == elfdata2msb);
    const ElfFile elf{f, header.wide, read_sections(f, header)};
    bool has_dynsym = false;
    SymbolNames seen;
    for (const Section& s : elf.sections) {
        if (s.type == sht_dynsym) {
            has_dynsym = true;
            read_dynamic_symbols(elf, s, seen, facts);
        } else if (s.type == sht_dynamic) {
            read_dynamic_section(elf, s, facts);
        }
    }
    if (!has_dynsym && facts.not_a_library.empty()) {
        facts.format += " without a dynamic symbol table";
    }
    return facts;
}

std::string elf_machine_name(unsigned machine)
{
    switch (machine) {
    case 3: return "i386";
    case 62: return "x86-64";
    case 40: return "ARM";
    case 183: return "AArch64";
    case 243: return "RISC-V";
    case 8: return "MIPS";
    case 20: return "PowerPC";
    case 21: return "PowerPC64";
    case 22: return "S/390";
    case 2: return "SPARC";
    case 43: return "SPARC V9";
    case 258: return "LoongArch";
    default: return "machine " + std::to_string(machine);
    }
}
