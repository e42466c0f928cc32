// What a library uses from other libraries, and whether loading it will find each one there,
// judged from the files alone (inspect never loads a library: it may be hostile).
//
// A shared object: every symbol it uses without defining it (weak ones aside) must be defined
// by itself or by a library of its lookup scope, the libraries the dynamic loader finds for it
// and for them in turn, breadth-first. The same holds for those of its needed
// libraries that are the user's own (found outside the system's folders); the system's are
// taken as sound. Whatever the simhost process itself has loaded does not count: a library
// that relies on its host's libraries loads in no other host.
//
// A DLL: each name it imports from a DLL must be exported there. Only a DLL found beside the
// library is read (simhost keeps the library's folder on the search path); the others sit on a
// Windows search path that inspect cannot see, so nothing is said of them.
#pragma once

#include "library/file_bytes.h"

#include <filesystem>
#include <string>
#include <vector>

struct UsedSymbols {
    std::vector<std::string> report;    // lines for inspect's report, indented
    std::vector<std::string> problems;  // each one keeps the library from loading
};

// For a shared object of this machine. While a library of its scope is not found or cannot be
// read, its symbols are not checked (the report says why): the missing one is the fault.
UsedSymbols check_used_symbols(const std::filesystem::path& file, const LibraryFacts& facts);

// For a DLL (facts from read_pe). Imports by ordinal are left aside.
UsedSymbols check_dll_imports(const std::filesystem::path& file, const LibraryFacts& facts);
