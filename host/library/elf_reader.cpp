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

}  // namespace

LibraryFacts read_elf(const std::vector<unsigned char>& data)
{
    const FileBytes probe(data);
    probe.require(0, 16, "ELF identification");
    const unsigned cls = probe.u8(ei_class, "ELF class");
    const unsigned order = probe.u8(ei_data, "ELF byte order");
    if (cls != elfclass32 && cls != elfclass64) {
        throw InspectDamaged("ELF class " + std::to_string(cls) + " is neither 32- nor 64-bit");
    }
    if (order != elfdata2lsb && order != elfdata2msb) {
        throw InspectDamaged("ELF byte order " + std::to_string(order) + " is neither little- nor big-endian");
    }
    const bool wide = cls == elfclass64;
    const unsigned word = wide ? 8 : 4;  // size of addresses and offsets
    const FileBytes f(data, order == elfdata2msb);
    f.require(0, wide ? 64 : 52, "ELF header");

    const unsigned type = f.u16(16, "e_type");
    const unsigned machine = f.u16(18, "e_machine");
    const std::uint64_t shoff = f.u(wide ? 40 : 32, word, "e_shoff");
    const unsigned shentsize = f.u16(wide ? 58 : 46, "e_shentsize");
    const unsigned shnum = f.u16(wide ? 60 : 48, "e_shnum");

    LibraryFacts facts;
    facts.machine = elf_machine_name(machine);
    facts.elf_class = cls;
    facts.elf_data = order;
    facts.elf_machine = machine;
    const std::string bits = wide ? "64-bit" : "32-bit";
    const std::string endian = order == elfdata2lsb ? "little-endian" : "big-endian";
    facts.host = bits + " " + facts.machine + " Linux (or other ELF system)";
    switch (type) {
    case et_dyn: facts.format = "ELF " + bits + " " + endian + " shared object"; break;
    case et_exec: facts.format = "ELF " + bits + " " + endian + " executable"; break;
    case et_rel: facts.format = "ELF " + bits + " " + endian + " relocatable object"; break;
    case et_core: facts.format = "ELF " + bits + " " + endian + " core dump"; break;
    default: facts.format = "ELF " + bits + " " + endian + " file of type " + std::to_string(type); break;
    }
    if (type == et_rel) {
        facts.not_a_library = "an object file (.o), not yet linked: link it with -shared into a library";
    } else if (type != et_dyn) {
        facts.not_a_library = "not a shared object: build it with -shared (and -fPIC)";
    }
    if (!facts.not_a_library.empty()) {
        return facts;
    }

    const std::uint64_t min_entsize = wide ? 64 : 40;
    if (shnum == 0 || shoff == 0) {
        throw InspectDamaged("no section headers, so no symbol table can be found");
    }
    if (shentsize < min_entsize) {
        throw InspectDamaged("section header size " + std::to_string(shentsize) + " is too small");
    }
    f.require(shoff, static_cast<std::uint64_t>(shnum) * shentsize, "section header table");

    std::vector<Section> sections(shnum);
    for (unsigned i = 0; i < shnum; ++i) {
        const std::uint64_t at = shoff + static_cast<std::uint64_t>(i) * shentsize;
        Section& s = sections[i];
        s.type = f.u32(at + 4, "sh_type");
        s.offset = f.u(at + (wide ? 24 : 16), word, "sh_offset");
        s.size = f.u(at + (wide ? 32 : 20), word, "sh_size");
        s.link = f.u32(at + (wide ? 40 : 24), "sh_link");
        s.entsize = f.u(at + (wide ? 56 : 36), word, "sh_entsize");
    }
    auto linked_strings = [&](const Section& s, const char* what) -> const Section& {
        if (s.link >= sections.size()) {
            throw InspectDamaged(std::string(what) + " links to section " + std::to_string(s.link) +
                                 ", which does not exist");
        }
        const Section& strings = sections[s.link];
        f.require(strings.offset, strings.size, "string table");
        return strings;
    };

    bool has_dynsym = false;
    std::unordered_set<std::string> exported;
    for (const Section& s : sections) {
        if (s.type == sht_dynsym) {
            has_dynsym = true;
            const std::uint64_t symsize = wide ? 24 : 16;
            const std::uint64_t entsize = s.entsize >= symsize ? s.entsize : symsize;
            f.require(s.offset, s.size, "dynamic symbol table");
            const Section& strings = linked_strings(s, "dynamic symbol table");
            const std::uint64_t count = s.size / entsize;
            for (std::uint64_t i = 1; i < count; ++i) {  // entry 0 is always the null symbol
                const std::uint64_t at = s.offset + i * entsize;
                const std::uint32_t name = f.u32(at, "st_name");
                const unsigned info = f.u8(at + (wide ? 4 : 12), "st_info");
                const unsigned other = f.u8(at + (wide ? 5 : 13), "st_other");
                const unsigned shndx = f.u16(at + (wide ? 6 : 14), "st_shndx");
                const unsigned bind = info >> 4;
                const unsigned kind = info & 0xf;
                const unsigned visibility = other & 3;
                if (bind != stb_global && bind != stb_weak && bind != stb_gnu_unique) {
                    continue;
                }
                if (name >= strings.size) {
                    throw InspectDamaged("symbol name offset " + std::to_string(name) + " lies outside its string table");
                }
                const std::string symbol = f.c_string(strings.offset + name, strings.offset + strings.size, "symbol name");
                if (shndx == shn_undef) {
                    facts.simuser_undefined = facts.simuser_undefined || symbol == "simuser";
                    continue;
                }
                if (visibility != stv_default && visibility != stv_protected) {
                    continue;
                }
                if (exported.insert(symbol).second) {  // once, whatever its versions
                    facts.exports.push_back(symbol);
                }
                if (symbol == "simuser" && kind != stt_func && kind != stt_gnu_ifunc && kind != stt_notype) {
                    facts.simuser_kind_problem = kind == stt_object ? "a data object" : "not a function";
                }
            }
        } else if (s.type == sht_dynamic) {
            const std::uint64_t dynsize = wide ? 16 : 8;
            f.require(s.offset, s.size, "dynamic section");
            const Section& strings = linked_strings(s, "dynamic section");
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
                    facts.needs.push_back(
                        f.c_string(strings.offset + value, strings.offset + strings.size, "needed library name"));
                } else if (tag == dt_rpath || tag == dt_runpath) {
                    if (value >= strings.size) {
                        throw InspectDamaged("library search path offset lies outside its string table");
                    }
                    (tag == dt_rpath ? facts.rpath : facts.runpath) =
                        f.c_string(strings.offset + value, strings.offset + strings.size, "library search path");
                } else if (tag == dt_flags_1 && (value & df_1_pie) != 0) {
                    facts.not_a_library = "a position-independent executable: build the library with -shared";
                }
            }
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
