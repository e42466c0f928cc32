#include "run_command.h"

int run_command(const RunOptions&, std::ostream&, std::ostream& err)
{
    err << "simhost run: not built yet\n";
    return 1;
}
