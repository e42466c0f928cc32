// Where simhost finds what it was built with: the controller, the library a scenario runs
// when it names none, and the simuser CMake package, which simhost new points projects at.
#pragma once

#include <filesystem>

// The controller library built with simhost: controller.so next to the executable if there
// is one, else the installed one (../lib/simuser/controller.so from the executable's
// folder), else the one in the build tree simhost came from; on Windows controller.dll next
// to simhost.exe.
std::filesystem::path default_library_path();

// The folder of the simuser CMake package (simuserConfig.cmake) that goes with this simhost:
// the installed one (../lib/cmake/simuser from the executable's folder, simhost.exe's too:
// the package is installed with the Linux build into the same prefix) if there is one, else
// the build tree's (BUILD/simuser-package, not on Windows) if it exists; else an empty path.
std::filesystem::path simuser_package_dir();
