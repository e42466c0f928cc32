#include "library/simuser_library.h"

#include "library/elf_reader.h"
#include "library/library_file.h"
#include "library/needed_libraries.h"
#include "os/platform.h"

#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
std::string last_error_text()
{
    const DWORD code = GetLastError();
    char* text = nullptr;
    FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message = text != nullptr ? text : "error " + std::to_string(code);
    LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ' ||
                                message.back() == '.')) {
        message.pop_back();
    }
    // The two failures users meet most, in words that point at the cause.
    if (code == ERROR_MOD_NOT_FOUND) {
        return "a DLL it imports was not found (" + message + "); simhost inspect lists its imports";
    }
    if (code == ERROR_BAD_EXE_FORMAT) {
        return "not a DLL for this 32-bit x86 host (wrong architecture?); check with: simhost inspect";
    }
    return message;
}

// LoadLibrary with the system's error message boxes off: a host run from a script must not
// wait for someone to click a dialog.
HMODULE load_quietly(const fs::path& file)
{
    DWORD previous = 0;
    const BOOL changed = SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previous);
    HMODULE handle = LoadLibraryExW(file.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    const DWORD error = GetLastError();
    if (changed != 0) {
        SetThreadErrorMode(previous, nullptr);
    }
    SetLastError(error);
    return handle;
}
#endif

}  // namespace

SimuserLibrary::SimuserLibrary(const fs::path& file, Where where) : file_(file)
{
    std::error_code ec;
    if (!fs::exists(file, ec)) {
        throw LibraryError("no such file");
    }
    if (!fs::is_regular_file(file, ec)) {
        throw LibraryError("not a regular file");
    }
#ifdef _WIN32
    (void)where;
    make_private_dir();
    // The Windows loader may hand back a module already loaded under the same base name
    // instead of loading the file again, so the copy gets a name of its own:
    // controller.simhost-lib-<pid>-<n>-<r>_<host>.dll.
    const fs::path copy = private_dir_ / (file.stem().string() + "." + private_dir_.filename().string() +
                                          file.extension().string());
    copy_privately(file, copy);
    // The folder of the original stays on the search path for the DLLs it imports.
    load_dll(copy, fs::absolute(file, ec).parent_path());
    simuser_ = reinterpret_cast<simuser_function*>(
        reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), "simuser")));
#else
    // A path with a slash, so that dlopen takes the file and does not search for the name.
    fs::path loaded = fs::absolute(file, ec);
    if (where == Where::private_copy) {
        // The copy keeps the file's own name inside a private folder, so that the loader sees
        // the same name while the process sees a file no other run has loaded.
        make_private_dir();
        loaded = private_dir_ / file.filename();
        copy_privately(file, loaded);
        preload_origin_needs(file);
    }
    open_shared_object(loaded);
    dlerror();
    void* symbol = dlsym(handle_, "simuser");
    simuser_ = reinterpret_cast<simuser_function*>(symbol);
#endif
    if (simuser_ == nullptr) {
        unload();
        throw LibraryError("loads, but exports no function named simuser (check with: simhost inspect)");
    }
}

void SimuserLibrary::make_private_dir()
{
    try {
        private_dir_ = make_private_temp_dir("simhost-lib");
    } catch (const std::exception& e) {
        throw LibraryError(e.what());
    }
}

void SimuserLibrary::copy_privately(const fs::path& file, const fs::path& copy)
{
    std::error_code ec;
    if (!fs::copy_file(file, copy, ec)) {
        unload();
        throw LibraryError("cannot copy it for loading: " + ec.message());
    }
}

#ifdef _WIN32
void SimuserLibrary::load_dll(const fs::path& copy, const fs::path& original_dir)
{
    handle_ = load_quietly(copy);
    if (handle_ == nullptr && GetLastError() == ERROR_MOD_NOT_FOUND) {
        SetDllDirectoryW(original_dir.c_str());
        handle_ = load_quietly(copy);
        const DWORD error = GetLastError();
        SetDllDirectoryW(nullptr);
        SetLastError(error);
    }
    if (handle_ == nullptr) {
        const std::string reason = last_error_text();
        unload();
        throw LibraryError("cannot load: " + reason);
    }
}
#else
void SimuserLibrary::open_shared_object(const fs::path& loaded)
{
    handle_ = dlopen(loaded.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* reason = dlerror();
        std::string message = reason != nullptr ? reason : "unknown reason";
        // dlerror names the file or the copy; the caller names it as given.
        const std::string file_name = loaded.string() + ": ";
        if (message.rfind(file_name, 0) == 0) {
            message.erase(0, file_name.size());
        }
        unload();
        throw LibraryError("cannot load: " + message);
    }
}
#endif

SimuserLibrary::~SimuserLibrary()
{
    unload();
}

#ifndef _WIN32
void SimuserLibrary::preload_origin_needs(const fs::path& file)
{
    const LibraryBytes bytes = read_library_file(file);
    if (!bytes.problem.empty() || bytes.too_large || file_kind(bytes.data) != FileKind::elf) {
        return;
    }
    LibraryFacts facts;
    try {
        facts = read_elf(bytes.data);
    } catch (const InspectDamaged&) {
        return;  // dlopen says what is wrong with it
    }
    const LibrarySearch search = library_search(file, facts);
    for (const std::string& name : facts.needs) {
        const NeededLibrary needed = find_needed(name, search);
        if (needed.path && needed.through_origin) {
            if (void* handle = dlopen(needed.path->c_str(), RTLD_NOW | RTLD_LOCAL)) {
                preloaded_.push_back(handle);
            }
        }
    }
}
#endif

void SimuserLibrary::unload() noexcept
{
    if (handle_ != nullptr) {
#ifdef _WIN32
        FreeLibrary(static_cast<HMODULE>(handle_));
#else
        dlclose(handle_);
#endif
        handle_ = nullptr;
    }
#ifndef _WIN32
    for (auto it = preloaded_.rbegin(); it != preloaded_.rend(); ++it) {
        dlclose(*it);
    }
    preloaded_.clear();
#endif
    simuser_ = nullptr;
    if (!private_dir_.empty()) {
        std::error_code ec;
        fs::remove_all(private_dir_, ec);
        private_dir_.clear();
    }
}
