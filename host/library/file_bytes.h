// Bounds-checked reading of a library file held in memory. Every read names the offset and
// size it wanted; one that falls outside the file throws InspectDamaged, so that a truncated
// or garbled file is reported instead of read past its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// The file is not what its headers claim: truncated, or offsets that point nowhere.
class InspectDamaged : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class FileBytes {
public:
    FileBytes(const std::vector<unsigned char>& data, bool big_endian = false) : data_(data), big_endian_(big_endian) {}

    std::uint64_t size() const { return data_.size(); }
    bool contains(std::uint64_t offset, std::uint64_t length) const
    {
        return offset <= data_.size() && length <= data_.size() - offset;
    }
    void require(std::uint64_t offset, std::uint64_t length, const char* what) const
    {
        if (!contains(offset, length)) {
            throw InspectDamaged(std::string(what) + " (" + std::to_string(length) + " bytes at offset " +
                                 std::to_string(offset) + ") lies beyond the end of the file (" +
                                 std::to_string(data_.size()) + " bytes)");
        }
    }

    std::uint64_t u(std::uint64_t offset, unsigned width, const char* what) const
    {
        require(offset, width, what);
        std::uint64_t v = 0;
        for (unsigned i = 0; i < width; ++i) {
            const unsigned shift = big_endian_ ? 8 * (width - 1 - i) : 8 * i;
            v |= static_cast<std::uint64_t>(data_[offset + i]) << shift;
        }
        return v;
    }
    std::uint8_t u8(std::uint64_t offset, const char* what) const { return static_cast<std::uint8_t>(u(offset, 1, what)); }
    std::uint16_t u16(std::uint64_t offset, const char* what) const { return static_cast<std::uint16_t>(u(offset, 2, what)); }
    std::uint32_t u32(std::uint64_t offset, const char* what) const { return static_cast<std::uint32_t>(u(offset, 4, what)); }
    std::uint64_t u64(std::uint64_t offset, const char* what) const { return u(offset, 8, what); }

    // Names longer than this are cut, with "..." after the cut: a hostile file whose many
    // symbols all point into one long string would otherwise cost symbols x length to read.
    static constexpr std::uint64_t MAX_NAME = 4096;

    // The NUL-terminated string at offset, which must end before limit (an offset in the file).
    std::string c_string(std::uint64_t offset, std::uint64_t limit, const char* what) const
    {
        if (limit > data_.size()) {
            limit = data_.size();
        }
        if (offset >= limit) {
            throw InspectDamaged(std::string(what) + " at offset " + std::to_string(offset) +
                                 " lies outside its table");
        }
        std::string text;
        for (std::uint64_t i = offset; i < limit; ++i) {
            if (data_[i] == 0) {
                return text;
            }
            if (text.size() == MAX_NAME) {
                return text + "...";
            }
            text.push_back(static_cast<char>(data_[i]));
        }
        throw InspectDamaged(std::string(what) + " at offset " + std::to_string(offset) + " is not terminated");
    }

private:
    const std::vector<unsigned char>& data_;
    bool big_endian_;
};

// What the readers find in a library file; inspect.cpp turns it into a verdict.
struct LibraryFacts {
    std::string format;        // e.g. "ELF 64-bit shared object" or "PE32 DLL"
    std::string machine;       // e.g. "x86-64", "i386"
    std::string host;          // which kind of simuser host can load it, e.g. "64-bit x86-64 Linux"
    bool windows = false;
    std::string not_a_library; // set when the file is of a known format but not a loadable library
    std::vector<std::string> exports;
    std::size_t unnamed_exports = 0;     // PE exports by ordinal only
    std::vector<std::string> needs;      // DT_NEEDED entries or imported DLLs
    // ELF: the dynamic symbols it uses without defining them, each name once; weak ones
    // aside, which the loader leaves at 0 when nothing defines them.
    std::vector<std::string> undefined;
    // PE: what the import directory asks of each DLL (the delay-loaded ones aside: nothing
    // of theirs is looked up when the library loads).
    struct DllImports {
        std::string dll;
        std::vector<std::string> names;
        std::size_t by_ordinal = 0;  // imports by number, not by name
    };
    std::vector<DllImports> imports;
    bool simuser_undefined = false;      // ELF: refers to simuser without defining it
    std::string simuser_kind_problem;    // ELF: simuser defined, but not as a function
    // ELF: where the dynamic loader looks for the needed libraries (colon-separated, as in
    // the file; empty when absent), and the file's class, byte order and machine, which a
    // needed library must share.
    std::optional<std::string> rpath;    // DT_RPATH
    std::optional<std::string> runpath;  // DT_RUNPATH
    unsigned elf_class = 0;              // 1: 32-bit, 2: 64-bit
    unsigned elf_data = 0;               // 1: little-endian, 2: big-endian
    unsigned elf_machine = 0;
};
