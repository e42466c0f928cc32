#include "replay.h"

int replay_command(const ReplayOptions&, std::ostream&, std::ostream& err)
{
    err << "simhost replay: not built yet\n";
    return 1;
}
