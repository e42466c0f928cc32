// A controller library loaded for one run: a private copy of the file, so that the
// controller state (which the library keeps for as long as it is loaded and never resets)
// belongs to this run alone. Unloading deletes the copy.
#pragma once

#include <filesystem>
#include <stdexcept>

#include "simuser.h"

// simuser(time, dt, in[3], out[8]), the library's only entry point.
using SimuserFunction = simuser_function*;

// A library that cannot be copied or loaded, or has no simuser. what() says what is wrong
// with the file, without naming it (the caller knows where the name came from).
class LibraryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SimuserLibrary {
public:
    explicit SimuserLibrary(const std::filesystem::path& file);  // throws LibraryError
    ~SimuserLibrary();
    SimuserLibrary(const SimuserLibrary&) = delete;
    SimuserLibrary& operator=(const SimuserLibrary&) = delete;

    SimuserFunction simuser() const { return simuser_; }
    const std::filesystem::path& file() const { return file_; }

private:
    void unload() noexcept;

    std::filesystem::path file_;         // the library as named
    std::filesystem::path private_dir_;  // holds the private copy
    void* handle_ = nullptr;
    SimuserFunction simuser_ = nullptr;
};

// The controller library built with simhost: controller.so next to the executable if there
// is one, else the one in the build tree simhost came from; on Windows controller.dll next
// to simhost.exe.
std::filesystem::path default_library_path();
