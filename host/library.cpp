/*
 * Copies a library into a fresh private folder, loads the copy and looks up simuser in it, so a
 * constructed object holds both a live handle and a non-null function pointer. The constructor
 * does all the work and reports each failed step as a LibraryError. Cleanup runs through unload(),
 * shared by the destructor and the constructor's failure paths. The function pointer is valid only
 * while the object lives, since unloading removes the code it points to.
 */
#include "library.h"

#include "platform.h"

#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace fs = std::filesystem;

#ifndef SIMHOST_DEFAULT_LIBRARY
#define SIMHOST_DEFAULT_LIBRARY ""
#endif

namespace {

#ifdef _WIN32
std::string last_error_text()
{
    // Read first, because later API calls may overwrite the thread's error code.
    const DWORD code = GetLastError();
    char* text = nullptr;
    FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message = text != nullptr ? text : "error " + std::to_string(code);
    LocalFree(text);
    // System messages end in a full stop and line break: "Access is denied.\r\n" becomes "Access
    // is denied", which fits inside a longer message.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.')) {
        message.pop_back();
    }
    return message;
}
#endif

}  // namespace

SimuserLibrary::SimuserLibrary(const fs::path& file) : file_(file)
{
    std::error_code ec;
    if (!fs::exists(file, ec)) {
        throw LibraryError("no such file");
    }
    if (!fs::is_regular_file(file, ec)) {
        throw LibraryError("not a regular file");
    }
    // The copy keeps the file's own name inside a private folder, so that the loader sees the
    // same name while the process sees a file no other run has loaded.
    try {
        private_dir_ = make_private_temp_dir("simhost-lib");
    } catch (const std::exception& e) {
        throw LibraryError(e.what());
    }
    const fs::path copy = private_dir_ / file.filename();
    if (!fs::copy_file(file, copy, ec)) {
        // A constructor that throws gets no destructor call, so each failure after the folder
        // exists must clean up itself.
        unload();
        throw LibraryError("cannot copy it for loading: " + ec.message());
    }
#ifdef _WIN32
    // The folder of the original stays on the search path for the DLLs it imports.
    const fs::path original_dir = fs::absolute(file, ec).parent_path();
    handle_ = LoadLibraryExW(copy.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (handle_ == nullptr) {
        // The altered search path starts at the copy's folder, where the original's neighbours are
        // absent. The retry adds the original folder for the whole process, so it is reset
        // straight after.
        SetDllDirectoryW(original_dir.c_str());
        handle_ = LoadLibraryExW(copy.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        SetDllDirectoryW(nullptr);
    }
    if (handle_ == nullptr) {
        const std::string reason = last_error_text();
        unload();
        throw LibraryError("cannot load: " + reason);
    }
    simuser_ = reinterpret_cast<SimuserFunction>(
        reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), "simuser")));
#else
    // RTLD_NOW makes an unresolved function fail here rather than at its first call during the
    // run.
    handle_ = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* reason = dlerror();
        std::string message = reason != nullptr ? reason : "unknown reason";
        // dlerror names the private copy; the caller names the file itself.
        const std::string copy_name = copy.string() + ": ";
        // Only a leading match is cut: "<copy>: undefined symbol: f" becomes "undefined symbol:
        // f".
        if (message.rfind(copy_name, 0) == 0) {
            message.erase(0, copy_name.size());
        }
        unload();
        throw LibraryError("cannot load: " + message);
    }
    dlerror();
    void* symbol = dlsym(handle_, "simuser");
    simuser_ = reinterpret_cast<SimuserFunction>(symbol);
#endif
    if (simuser_ == nullptr) {
        unload();
        throw LibraryError("loads, but exports no function named simuser (check with: simhost inspect)");
    }
}

SimuserLibrary::~SimuserLibrary()
{
    unload();
}

// Works from any partly built state and may be repeated, as each member is reset once released.
// The library is released before its folder is deleted because Windows refuses to delete a loaded
// DLL.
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
    simuser_ = nullptr;
    if (!private_dir_.empty()) {
        std::error_code ec;
        fs::remove_all(private_dir_, ec);
        private_dir_.clear();
    }
}

fs::path default_library_path()
{
#ifdef _WIN32
    const char* name = "controller.dll";
#else
    const char* name = "controller.so";
#endif
    const fs::path self = executable_path();
    if (!self.empty()) {
        std::error_code ec;
        const fs::path beside = self.parent_path() / name;
        if (fs::is_regular_file(beside, ec)) {
            return beside;
        }
    }
    // Returned without checking that it exists; the SimuserLibrary constructor does that.
    return fs::path(SIMHOST_DEFAULT_LIBRARY);
}
