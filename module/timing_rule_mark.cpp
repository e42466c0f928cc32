// The timing rule's mark (controller/sampling_period.h), kept in the library file for hosts
// to find: the library itself never reads it, and it is not exported.
#include "sampling_period.h"

[[gnu::used]] static const char* const timing_rule_mark = TIMING_RULE_MARK;
