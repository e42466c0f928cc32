// What to change in a build whose library a simuser host cannot load. See load_advice.h.
#include "library/load_advice.h"

#include "text/words.h"

#include <cstring>

namespace {

// Searching backwards from position 0 can match only at the start, so the rest of the string is
// not scanned.
bool starts_with(const std::string& s, const char* prefix)
{
    return s.rfind(prefix, 0) == 0;
}

// "N" when text is "simuser@N" after prefix; nothing otherwise.
std::optional<std::string> stdcall_bytes(const std::string& name, const std::string& prefix)
{
    // With prefix "_", the name "_simuser@24" has the stem "_simuser@" and yields "24". A name
    // with nothing after the @, or with anything but digits there, yields nothing.
    const std::string stem = prefix + "simuser@";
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

// A stdcall function removes its own arguments from the stack and a cdecl caller removes them
// again, which is why renaming alone does not help.
const char* const cdecl_fix =
    "declare simuser __cdecl (the default; not __stdcall, WINAPI or CALLBACK): the host calls it as cdecl, so "
    "only renaming the export (a .def file, --kill-at) would leave the stack wrong after every call";

}  // namespace

// The tests run from the most specific form to the loosest. The last one accepts any name
// containing simuser, so a new case has to go above it.
std::optional<std::string> simuser_lookalike_advice(const std::string& name)
{
    if (name == "simuser") {
        return std::nullopt;
    }
    // The decorated name may appear with or without the leading underscore; both mean the same
    // mistake.
    for (const char* prefix : {"", "_"}) {
        if (const auto bytes = stdcall_bytes(name, prefix)) {
            std::string advice = "stdcall decoration: " + std::string(cdecl_fix);
            // In 32-bit code two doubles take 16 bytes and two pointers 8, which makes 24. For
            // "simuser@16" the advice therefore also questions the signature.
            if (*bytes != "24") {
                advice += "; and @" + *bytes +
                          " means arguments of " + *bytes +
                          " bytes, not the 24 of (double, double, double*, double*): check the signature";
            }
            return advice;
        }
    }
    if (stdcall_bytes(name, "@")) {
        return "fastcall decoration: declare simuser __cdecl, not __fastcall";
    }
    if (name == "_simuser") {
        return "a leading underscore: export the plain name simuser (check the .def file or the name in the source, "
               "and options such as --add-stdcall-underscore)";
    }
    // Itanium mangling puts a name's length before it, hence the 7, as in "_Z7simuserddPdS_".
    // Visual C++ starts with a question mark and the name, as in "?simuser@@YAXNNPAN0@Z".
    const bool itanium = starts_with(name, "_Z") && name.find("7simuser") != std::string::npos;
    const bool msvc = starts_with(name, "?simuser@");
    if (itanium || msvc) {
        std::string advice =
            "a C++-mangled name: declare it extern \"C\" (at namespace scope, not a class member or overload)";
        // In Visual C++ mangling Y marks a free function and the G after it __stdcall; a cdecl one
        // has YA there.
        if (msvc && name.find("@@YG") != std::string::npos) {
            advice += ", and __cdecl instead of __stdcall";
        }
        // MinGW appends the stdcall byte count to the mangled name, as in "_Z7simuserddPdS_@24",
        // so an @ here reveals a second mistake.
        if (itanium && name.find('@') != std::string::npos) {
            advice += "; it is also stdcall: " + std::string(cdecl_fix);
        }
        return advice;
    }
    const std::string low = lower(name);
    if (low == "simuser") {
        return "the host looks up the name in lower case, exactly simuser";
    }
    if (low.find("simuser") != std::string::npos) {
        return "a different name: the host looks up exactly simuser";
    }
    return std::nullopt;
}

std::optional<RuntimeDllAdvice> runtime_dll_advice(const std::string& dll)
{
    // Windows ignores case in DLL names, so "LIBGCC_S_DW2-1.DLL" has to match as well.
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
    // The version digits after the prefix are skipped to reach the place where a debug build has
    // its "d". In "vcruntime140_1d.dll" the scan goes from 9 to 12, over "_1" to 14, and finds
    // "d.dll" there.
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
        std::size_t i = skip_digits(std::strlen(prefix));
        if (i == std::strlen(prefix)) {
            continue;  // msvcrt.dll and the like: part of Windows
        }
        // Only an underscore followed by a digit belongs to the version; in
        // "msvcp140_atomic_wait.dll" the scan stays at the underscore and the DLL counts as a
        // release one.
        if (i + 1 < name.size() && name[i] == '_' && name[i + 1] >= '0' && name[i + 1] <= '9') {
            i = skip_digits(i + 1);
        }
        if (i < name.size() && name[i] == 'd' && (name.compare(i, 5, "d.dll") == 0 || name.compare(i, 2, "d_") == 0)) {
            return RuntimeDllAdvice{"a debug runtime of Visual C++, present only where Visual Studio is installed: build "
                              "Release (/MD or /MT, not /MDd or /MTd)"};
        }
        // The false makes this a note rather than a failure, unlike the debug runtimes above.
        return RuntimeDllAdvice{"the Visual C++ runtime: a machine without the Visual C++ Redistributable lacks it (link "
                          "with /MT to avoid it)",
                          false};
    }
    return std::nullopt;
}

