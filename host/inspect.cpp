#include "inspect.h"

int inspect_library(const std::string&, std::ostream&, std::ostream& err)
{
    err << "simhost inspect: not built yet\n";
    return 2;
}
