#include "library/library_file.h"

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
    return *host.format_prefix != '\0' && facts.windows == host.windows &&
           facts.format.rfind(host.format_prefix, 0) == 0 && facts.machine == host.machine;
}
