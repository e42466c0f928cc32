// Windows PE files, PE32 and PE32+, read as bytes: the DOS stub's pointer to the PE header,
// the file header, the optional header's data directories, the section table (to turn
// relative virtual addresses into file offsets), the export directory and the import and
// delay-import directories. Offsets and sizes are those of the documented PE format.
#include "library/pe_reader.h"

#include <string>
#include <utility>

namespace {

constexpr std::uint16_t image_file_dll = 0x2000;
constexpr std::uint16_t pe32_magic = 0x10b;
constexpr std::uint16_t pe32plus_magic = 0x20b;
constexpr unsigned directory_export = 0;
constexpr unsigned directory_import = 1;
constexpr unsigned directory_delay_import = 13;
// More imported DLLs than any real library has: a directory without its terminating entry.
constexpr std::size_t max_dlls = 4096;
// Likewise for exported names: a simuser library has a handful.
constexpr std::uint32_t max_exports = 1u << 16;
// And for the names imported from all DLLs together.
constexpr std::size_t max_imported_names = 1u << 16;

std::string machine_name(unsigned machine)
{
    switch (machine) {
    case 0x14c: return "i386";
    case 0x8664: return "x86-64";
    case 0xaa64: return "ARM64";
    case 0x1c0: return "ARM";
    case 0x1c4: return "ARM Thumb-2";
    case 0x200: return "IA-64";
    default: {
        static const char digits[] = "0123456789abcdef";
        std::string hex = "machine 0x";
        for (int shift = 12; shift >= 0; shift -= 4) {
            hex.push_back(digits[(machine >> shift) & 0xf]);
        }
        return hex;
    }
    }
}

struct SectionMap {
    std::uint32_t virtual_address = 0;
    std::uint32_t virtual_size = 0;
    std::uint32_t raw_size = 0;
    std::uint32_t raw_offset = 0;
};

// Where in the file a relative virtual address lies, and the end of the data around it.
struct Place {
    std::uint64_t offset;
    std::uint64_t limit;
};

class Image {
public:
    Image(const FileBytes& f, std::uint32_t header_size, std::vector<SectionMap> sections)
        : f_(f), header_size_(header_size), sections_(std::move(sections))
    {
    }

    Place place(std::uint32_t rva, const char* what) const
    {
        if (rva < header_size_) {
            return {rva, header_size_};
        }
        for (const auto& s : sections_) {
            const std::uint64_t start = s.virtual_address;
            if (rva >= start && rva - start < s.raw_size) {
                const std::uint64_t end = static_cast<std::uint64_t>(s.raw_offset) + s.raw_size;
                const Place p{s.raw_offset + (rva - start), end};
                f_.require(p.offset, 1, what);
                return p;
            }
        }
        throw InspectDamaged(std::string(what) + " at address " + std::to_string(rva) +
                             " lies in no section of the file");
    }
    std::uint32_t u32_at(std::uint32_t rva, const char* what) const { return f_.u32(place(rva, what).offset, what); }
    std::string string_at(std::uint32_t rva, const char* what) const
    {
        const Place p = place(rva, what);
        return f_.c_string(p.offset, p.limit, what);
    }

private:
    const FileBytes& f_;
    std::uint32_t header_size_;
    std::vector<SectionMap> sections_;
};

// The headers' fields the reader needs: from the file header and the optional header.
struct PeHeaders {
    unsigned machine = 0;
    unsigned section_count = 0;
    unsigned optional_size = 0;
    unsigned characteristics = 0;
    std::uint64_t opt = 0;           // offset of the optional header
    bool plus = false;               // PE32+
    unsigned directories_at = 0;     // offset of the data directories in the optional header
    std::uint32_t header_size = 0;   // SizeOfHeaders
    std::uint32_t directory_count = 0;
};

// The DOS stub's pointer, the PE signature, the file header and the optional header.
PeHeaders read_headers(const FileBytes& f)
{
    f.require(0, 64, "DOS header");
    const std::uint32_t pe = f.u32(0x3c, "pointer to the PE header");
    if (!f.contains(pe, 4) || f.u32(pe, "PE signature") != 0x00004550) {  // "PE\0\0"
        throw InspectDamaged("an MZ file without a PE header (a DOS program, or damaged)");
    }
    const std::uint64_t coff = static_cast<std::uint64_t>(pe) + 4;
    f.require(coff, 20, "file header");
    PeHeaders h;
    h.machine = f.u16(coff, "Machine");
    h.section_count = f.u16(coff + 2, "NumberOfSections");
    h.optional_size = f.u16(coff + 16, "SizeOfOptionalHeader");
    h.characteristics = f.u16(coff + 18, "Characteristics");
    h.opt = coff + 20;
    f.require(h.opt, h.optional_size, "optional header");
    if (h.optional_size < 2) {
        throw InspectDamaged("no optional header: an object file, not a linked DLL");
    }
    const unsigned magic = f.u16(h.opt, "optional header magic");
    if (magic != pe32_magic && magic != pe32plus_magic) {
        throw InspectDamaged("optional header magic " + std::to_string(magic) + " is neither PE32 nor PE32+");
    }
    h.plus = magic == pe32plus_magic;
    h.directories_at = h.plus ? 112 : 96;
    if (h.optional_size < h.directories_at) {
        throw InspectDamaged("optional header of " + std::to_string(h.optional_size) + " bytes is too short");
    }
    h.header_size = f.u32(h.opt + 60, "SizeOfHeaders");
    h.directory_count = f.u32(h.opt + h.directories_at - 4, "NumberOfRvaAndSizes");
    if (h.directory_count > (h.optional_size - h.directories_at) / 8) {
        h.directory_count = (h.optional_size - h.directories_at) / 8;
    }
    return h;
}

// A data directory's address and size; {0, 0} for one the optional header does not hold.
std::pair<std::uint32_t, std::uint32_t> directory(const FileBytes& f, const PeHeaders& h, unsigned index)
{
    if (index >= h.directory_count) {
        return {0, 0};
    }
    const std::uint64_t at = h.opt + h.directories_at + 8ull * index;
    return {f.u32(at, "data directory"), f.u32(at + 4, "data directory size")};
}

// The section table, each section's data checked to lie in the file.
std::vector<SectionMap> read_section_table(const FileBytes& f, const PeHeaders& h)
{
    std::vector<SectionMap> sections;
    const std::uint64_t table = h.opt + h.optional_size;
    f.require(table, 40ull * h.section_count, "section table");
    for (unsigned i = 0; i < h.section_count; ++i) {
        const std::uint64_t at = table + 40ull * i;
        SectionMap s;
        s.virtual_size = f.u32(at + 8, "section VirtualSize");
        s.virtual_address = f.u32(at + 12, "section VirtualAddress");
        s.raw_size = f.u32(at + 16, "section SizeOfRawData");
        s.raw_offset = f.u32(at + 20, "section PointerToRawData");
        if (s.virtual_size != 0 && s.virtual_size < s.raw_size) {
            s.raw_size = s.virtual_size;  // the rest of the raw data is padding, not mapped
        }
        f.require(s.raw_offset, s.raw_size, "section data");
        sections.push_back(s);
    }
    return sections;
}

// The export directory at rva: its names, and how many functions are exported by ordinal only.
void read_exports(const FileBytes& f, const Image& image, std::uint32_t rva, LibraryFacts& facts)
{
    const std::uint32_t function_count = image.u32_at(rva + 20, "export directory");
    const std::uint32_t name_count = image.u32_at(rva + 24, "export directory");
    const std::uint32_t names = image.u32_at(rva + 32, "export directory");
    if (name_count > max_exports) {
        throw InspectDamaged("the export directory claims " + std::to_string(name_count) + " names");
    }
    if (name_count != 0) {
        const Place p = image.place(names, "export name table");
        f.require(p.offset, 4ull * name_count, "export name table");
        for (std::uint32_t i = 0; i < name_count; ++i) {
            facts.exports.push_back(image.string_at(f.u32(p.offset + 4ull * i, "export name"), "export name"));
        }
    }
    if (function_count > name_count) {
        facts.unnamed_exports = function_count - name_count;
    }
}

// One DLL's import lookup table at rva, entries of 4 bytes (PE32) or 8 (PE32+) up to one of
// zeros: the top bit set imports by ordinal, else the low 31 bits address a 2-byte hint and
// the name. total counts the names of every DLL so far.
void read_imported_names(const Image& image, bool plus, std::uint32_t rva, LibraryFacts::DllImports& dll,
                         std::size_t& total)
{
    const std::uint32_t width = plus ? 8 : 4;
    for (std::uint32_t at = rva;; at += width) {
        const std::uint32_t low = image.u32_at(at, "import lookup table");
        const std::uint32_t high = plus ? image.u32_at(at + 4, "import lookup table") : 0;
        if (low == 0 && high == 0) {
            return;
        }
        if (++total > max_imported_names) {
            throw InspectDamaged("the import lookup tables have no end");
        }
        if ((plus ? high : low) & 0x80000000u) {
            ++dll.by_ordinal;
        } else {
            dll.names.push_back(image.string_at((low & 0x7fffffffu) + 2, "imported name"));
        }
    }
}

// The import directory at rva: descriptors of 20 bytes each, ended by one of zeros. The
// names come from the lookup table, or from the address table where a linker left the
// lookup table out (it holds the same entries in the file).
void read_imports(const Image& image, bool plus, std::uint32_t rva, LibraryFacts& facts)
{
    std::size_t total = 0;
    for (std::uint32_t at = rva;; at += 20) {
        const std::uint32_t lookup = image.u32_at(at, "import directory");
        const std::uint32_t name = image.u32_at(at + 12, "import directory");
        const std::uint32_t thunks = image.u32_at(at + 16, "import directory");
        if (name == 0 && thunks == 0) {
            break;
        }
        if (facts.needs.size() >= max_dlls) {
            throw InspectDamaged("the import directory has no end");
        }
        facts.needs.push_back(image.string_at(name, "imported DLL name"));
        LibraryFacts::DllImports& dll = facts.imports.emplace_back();
        dll.dll = facts.needs.back();
        if (lookup != 0 || thunks != 0) {
            read_imported_names(image, plus, lookup != 0 ? lookup : thunks, dll, total);
        }
    }
}

// The delay-import directory at rva: descriptors of 32 bytes each, ended by one of zeros.
void read_delay_imports(const Image& image, std::uint32_t rva, LibraryFacts& facts)
{
    for (std::uint32_t at = rva;; at += 32) {
        const std::uint32_t name = image.u32_at(at + 4, "delay-import directory");
        if (name == 0) {
            break;
        }
        if (facts.needs.size() >= max_dlls) {
            throw InspectDamaged("the delay-import directory has no end");
        }
        facts.needs.push_back(image.string_at(name, "delay-loaded DLL name") + " (delay-loaded)");
    }
}

}  // namespace

LibraryFacts read_pe(const std::vector<unsigned char>& data)
{
    const FileBytes f(data);
    const PeHeaders h = read_headers(f);
    const Image image(f, h.header_size, read_section_table(f, h));

    LibraryFacts facts;
    facts.windows = true;
    facts.machine = machine_name(h.machine);
    const bool dll = (h.characteristics & image_file_dll) != 0;
    facts.format = std::string(h.plus ? "PE32+" : "PE32") + (dll ? " DLL" : " executable");
    facts.host = h.plus ? "64-bit " + facts.machine + " Windows" : "32-bit " + facts.machine + " Windows";
    if (!dll) {
        facts.not_a_library = "a Windows program, not a DLL: link it with -shared";
        return facts;
    }
    if (const auto [rva, size] = directory(f, h, directory_export); rva != 0 && size != 0) {
        read_exports(f, image, rva, facts);
    }
    if (const auto [rva, size] = directory(f, h, directory_import); rva != 0 && size != 0) {
        read_imports(image, h.plus, rva, facts);
    }
    if (const auto [rva, size] = directory(f, h, directory_delay_import); rva != 0 && size != 0) {
        read_delay_imports(image, rva, facts);
    }
    return facts;
}
