/*
 * Prints a message on err and returns 2, reading no options.
 */
#include "compare.h"

int compare_traces(const CompareOptions&, std::ostream&, std::ostream& err)
{
    err << "simhost compare: not built yet\n";
    return 2;
}
