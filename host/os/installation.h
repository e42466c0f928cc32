// Where simhost finds the controller it was built with, the library a scenario runs when it
// names none.
#pragma once

#include <filesystem>

// The controller library built with simhost: controller.so next to the executable if there
// is one, else the installed one (../lib/simuser/controller.so from the executable's
// folder), else the one in the build tree simhost came from; on Windows controller.dll next
// to simhost.exe.
std::filesystem::path default_library_path();
