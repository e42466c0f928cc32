// The advice simhost inspect gives for the build mistakes that keep a library from loading:
// a decorated or mangled simuser, and a DLL that needs a runtime a bare Windows lacks.
#pragma once

#include <optional>
#include <string>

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
