// simhost inspect: what a library file is and whether a simuser host can load it, read
// from its headers without loading or running it.
#pragma once

#include <ostream>
#include <string>

// 0 when some simuser host can load the library, 1 when it cannot (with what to change),
// 2 when the file is not a library at all. The report goes to out, a failure to read to err.
int inspect_library(const std::string& path, std::ostream& out, std::ostream& err);

#include <optional>

// For an exported name that resembles simuser but is not it (_simuser, simuser@24, a
// C++-mangled simuser, ...): what it means and what to change in the build. Nothing for
// simuser itself and for unrelated names.
std::optional<std::string> simuser_lookalike_advice(const std::string& export_name);

// For a DLL that a bare Windows machine may lack: what it is and how to build without it.
// fatal is false for a DLL that is commonly installed (a note, not a reason to fail).
struct RuntimeDllAdvice {
    std::string problem;
    bool fatal = true;
};
std::optional<RuntimeDllAdvice> runtime_dll_advice(const std::string& dll_name);
