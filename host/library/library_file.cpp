#include "library/library_file.h"

#include "os/platform.h"

#include <cerrno>
#include <cstring>
#include <fstream>

LibraryBytes read_library_file(const std::filesystem::path& file, std::uintmax_t limit)
{
    LibraryBytes bytes;
    bytes.problem = regular_file_problem(file);
    if (!bytes.problem.empty()) {
        return bytes;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        bytes.problem = std::string("cannot open: ") + std::strerror(errno);
        return bytes;
    }
    // The first piece is the size the file claims and one byte more, so that a library is
    // read in one go into a buffer of its size (zeroing a larger one costs a sweep case more
    // than reading the file). Then in pieces, so that a file that claims a size of 0 (as some
    // system files do) is read as far as it goes, and one larger than it said is still capped.
    constexpr std::size_t PIECE = std::size_t{1} << 20;
    std::error_code size_error;
    const std::uintmax_t claimed = std::filesystem::file_size(file, size_error);
    std::uintmax_t piece = size_error || claimed == 0 ? std::uintmax_t{64} << 10 : claimed + 1;
    while (in && bytes.data.size() <= limit) {
        const std::size_t at = bytes.data.size();
        const std::size_t want = static_cast<std::size_t>(std::min<std::uintmax_t>(piece, limit + 1 - at));
        piece = PIECE;
        bytes.data.resize(at + want);
        in.read(reinterpret_cast<char*>(bytes.data.data() + at), static_cast<std::streamsize>(want));
        bytes.data.resize(at + static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) {
        bytes.problem = "read error";
        bytes.data.clear();
        return bytes;
    }
    bytes.too_large = bytes.data.size() > limit;
    return bytes;
}

FileKind file_kind(const std::vector<unsigned char>& data)
{
    if (data.size() >= 4 && data[0] == 0x7f && data[1] == 'E' && data[2] == 'L' && data[3] == 'F') {
        return FileKind::elf;
    }
    if (data.size() >= 2 && data[0] == 'M' && data[1] == 'Z') {
        return FileKind::pe;
    }
    return FileKind::other;
}

ThisHost this_host()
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

bool this_host_loads(const LibraryFacts& facts)
{
    const ThisHost host = this_host();
    // An empty prefix would match every format, so a host of unknown architecture is ruled out
    // first.
    return *host.format_prefix != '\0' && facts.windows == host.windows &&
           facts.format.rfind(host.format_prefix, 0) == 0 && facts.machine == host.machine;
}
