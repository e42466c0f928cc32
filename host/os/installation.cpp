// Where the controller built with simhost is found. See installation.h.
#include "os/installation.h"

#include "os/platform.h"

#include <system_error>

namespace fs = std::filesystem;

#ifndef SIMHOST_DEFAULT_LIBRARY
#define SIMHOST_DEFAULT_LIBRARY ""
#endif
// Where an installed simhost finds the installed controller.so, from its own folder.
#ifndef SIMHOST_INSTALLED_LIBRARY
#define SIMHOST_INSTALLED_LIBRARY "../lib/simuser/controller.so"
#endif

fs::path default_library_path()
{
#ifdef _WIN32
    // simhost.exe is shipped with controller.dll beside it (the build puts it there too); a
    // build path of the machine it was compiled on means nothing where it runs.
    const fs::path self = executable_path();
    return self.empty() ? fs::path("controller.dll") : self.parent_path() / "controller.dll";
#else
    // Beside the executable, then where an installation puts it, then the build tree's.
    const fs::path self = executable_path();
    if (!self.empty()) {
        for (const fs::path& candidate : {self.parent_path() / "controller.so",
                                          (self.parent_path() / SIMHOST_INSTALLED_LIBRARY).lexically_normal()}) {
            std::error_code ec;
            if (fs::is_regular_file(candidate, ec)) {
                return candidate;
            }
        }
    }
    return fs::path(SIMHOST_DEFAULT_LIBRARY);
#endif
}
