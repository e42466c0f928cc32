// Where the controller built with simhost is found. See installation.h.
#include "os/installation.h"

#include "os/platform.h"

#include <system_error>

namespace fs = std::filesystem;

#ifndef SIMHOST_DEFAULT_LIBRARY
#define SIMHOST_DEFAULT_LIBRARY ""
#endif

fs::path default_library_path()
{
#ifdef _WIN32
    // simhost.exe is shipped with controller.dll beside it (the build puts it there too); a
    // build path of the machine it was compiled on means nothing where it runs.
    const fs::path self = executable_path();
    return self.empty() ? fs::path("controller.dll") : self.parent_path() / "controller.dll";
#else
    const fs::path self = executable_path();
    if (!self.empty()) {
        std::error_code ec;
        const fs::path beside = self.parent_path() / "controller.so";
        if (fs::is_regular_file(beside, ec)) {
            return beside;
        }
    }
    return fs::path(SIMHOST_DEFAULT_LIBRARY);
#endif
}
