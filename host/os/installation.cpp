// Where the controller built with simhost is found. See installation.h.
#include "os/installation.h"

#include "os/platform.h"

#include <system_error>
#include <vector>

namespace fs = std::filesystem;

#ifndef SIMHOST_DEFAULT_LIBRARY
#define SIMHOST_DEFAULT_LIBRARY ""
#endif
// Where an installed simhost finds the installed controller.so, from its own folder.
#ifndef SIMHOST_INSTALLED_LIBRARY
#define SIMHOST_INSTALLED_LIBRARY "../lib/simuser/controller.so"
#endif
// The package of the build tree, and where an installed simhost finds the installed one.
#ifndef SIMHOST_BUILD_PACKAGE
#define SIMHOST_BUILD_PACKAGE ""
#endif
#ifndef SIMHOST_INSTALLED_PACKAGE
#define SIMHOST_INSTALLED_PACKAGE "../lib/cmake/simuser"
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

fs::path simuser_package_dir()
{
    // On Windows too: a prefix that the Windows build was installed into beside the Linux
    // one holds the package at the same place from bin/.
    std::vector<fs::path> candidates;
    if (const fs::path self = executable_path(); !self.empty()) {
        candidates.push_back((self.parent_path() / SIMHOST_INSTALLED_PACKAGE).lexically_normal());
    }
    if (*SIMHOST_BUILD_PACKAGE != '\0') {
        candidates.emplace_back(SIMHOST_BUILD_PACKAGE);
    }
    for (const fs::path& candidate : candidates) {
        std::error_code ec;
        if (fs::is_regular_file(candidate / "simuserConfig.cmake", ec)) {
            return candidate;
        }
    }
    return {};
}
