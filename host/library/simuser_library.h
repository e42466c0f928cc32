// A controller library loaded for one run, so that the controller state (which the library
// keeps for as long as it is loaded and never resets) belongs to this run alone. On the
// library side of a POSIX run it is loaded where it is: that is a fresh process for every
// run, so nothing of an earlier run is in it, the library's folder is its $ORIGIN (a RUNPATH
// of $ORIGIN finds its neighbours), and the temporary folder may be mounted noexec.
// Otherwise (Windows; a process that loads libraries run after run, as --in-process does) a
// private copy of the file is loaded, deleted again when it is unloaded.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <vector>

#include "simuser.h"

// A library that cannot be copied or loaded, or has no simuser. what() says what is wrong
// with the file, without naming it (the caller knows where the name came from).
class LibraryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SimuserLibrary {
public:
    enum class Where { in_place, private_copy };
    // Throws LibraryError. in_place is taken as a private copy on Windows.
    explicit SimuserLibrary(const std::filesystem::path& file, Where where = Where::in_place);
    ~SimuserLibrary();
    SimuserLibrary(const SimuserLibrary&) = delete;
    SimuserLibrary& operator=(const SimuserLibrary&) = delete;

    simuser_function* simuser() const { return simuser_; }
    const std::filesystem::path& file() const { return file_; }

private:
    void unload() noexcept;
    // A private folder for the copy (private_dir_), and the copy in it; both throw
    // LibraryError, the second after unloading.
    void make_private_dir();
    void copy_privately(const std::filesystem::path& file, const std::filesystem::path& copy);
#ifdef _WIN32
    // The copy loaded, with the original's folder searched for its DLLs when the copy's
    // folder lacks one; throws LibraryError after unloading.
    void load_dll(const std::filesystem::path& copy, const std::filesystem::path& original_dir);
#else
    // dlopen of the file, its message rid of the file's name; throws LibraryError after unloading.
    void open_shared_object(const std::filesystem::path& loaded);
#endif
#ifndef _WIN32
    // The libraries it needs that it finds through $ORIGIN, loaded first from beside the file
    // itself: the loader would look for them beside the private copy, where they are not.
    // Loaded, they meet the copy's needs by their names (DT_SONAME).
    void preload_origin_needs(const std::filesystem::path& file);
    std::vector<void*> preloaded_;
#endif

    std::filesystem::path file_;         // the library as named
    std::filesystem::path private_dir_;  // holds the private copy
    void* handle_ = nullptr;
    simuser_function* simuser_ = nullptr;
};
