// A look at a library file before it is loaded: is it a library this simhost can load at
// all? Read from its headers (the bounds-checked ELF and PE readers of simhost inspect),
// so that a file that is not a library, a library for another system or architecture, a
// truncated file or one whose simuser is data gets one clear line instead of whatever the
// system's loader makes of it.
#pragma once

#include <filesystem>
#include <string>

// Empty when the file looks loadable here; otherwise what is wrong with it, in one line
// that does not name the file (the caller knows where the name came from).
std::string library_file_problem(const std::filesystem::path& file);
