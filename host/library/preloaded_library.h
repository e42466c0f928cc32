// A library loaded ahead of its runs, in a sweep's template process (sweep/case_template.h),
// which forks each case from itself: the case's library side takes the loaded library
// instead of loading the file, never called before, and with it what loading did to the
// process, as a fresh load in that side would have done it: the floating-point control the
// library's constructors left, the signal handlers and the signal mask they set, and what they
// printed (on the side's stderr, where the side's stdout goes too).
//
// Loading is looked at too: a library that started a thread or a process, kept a file open,
// moved the working folder or changed the environment while it loaded cannot be forked as it
// would start fresh (a thread does not survive a fork; a process would be the template's, no
// case's, and outlive them; a descriptor would be shared by every case; the host side would
// see the rest), and preload_library says so.
// Linux only.
#pragma once

#include "library/simuser_library.h"

#include <filesystem>
#include <memory>
#include <string>

// How the load went: empty when the library was loaded and kept for the cases; else why the
// cases cannot be forked from this process (the library was then loaded or not, and stays
// as it is: the process is no template).
struct PreloadVerdict {
    std::string cannot_fork;
};

// Loads file in place (as the library side does), with stdout and stderr caught, and looks
// at what the load left. Throws LibraryError when the file cannot be loaded.
PreloadVerdict preload_library(const std::filesystem::path& file);

// In a library side of a process forked from the template: the library it preloaded when
// that is the same file (the same path and the same file on the disk, unchanged), with the
// effects of its load applied to this process; else nullptr. Once: a second call gets
// nullptr.
std::unique_ptr<SimuserLibrary> take_preloaded_library(const std::filesystem::path& file);
