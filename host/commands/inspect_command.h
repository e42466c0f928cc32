// simhost inspect: what a library file is and whether a simuser host can load it, read
// from its headers without loading or running it.
#pragma once

#include <ostream>
#include <string>

// 0 when some simuser host can load the library, 1 when it cannot (with what to change),
// 2 when the file is not a library at all. The report goes to out, a failure to read to err.
int inspect_library(const std::string& path, std::ostream& out, std::ostream& err);
