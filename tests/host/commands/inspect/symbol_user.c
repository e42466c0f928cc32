/* Simuser libraries that use functions they do not define, one kind per build flag:
 *   USES_NOWHERE  one defined nowhere (the link succeeds: nothing asks for -z defs)
 *   USES_MANY     several defined nowhere, and operator delete, which simhost's own process
 *                 has but which this library does not bring
 *   USES_WEAK     one defined nowhere, referred to weakly (its address is 0 when absent)
 *   USES_LEAF     one of libsimhost_leaf.so, which only the libsimhost_branch.so it needs needs
 *   USES_COSINE   libm's cos
 *   USES_STALE    one that the libsimhost_stale.so it finds no longer defines
 * The libraries they need are symbol_needed.c. */
#include <math.h>

#if defined(USES_NOWHERE)
extern double simhost_defined_nowhere(double);
#elif defined(USES_MANY)
extern double simhost_nowhere_a(double);
extern double simhost_nowhere_b(double);
extern double simhost_nowhere_c(double);
extern double simhost_nowhere_d(double);
extern double simhost_nowhere_e(double);
extern void _ZdlPv(void *);
#elif defined(USES_WEAK)
extern double simhost_defined_nowhere(double) __attribute__((weak));
#elif defined(USES_LEAF)
extern double simhost_branch_value(void);
extern double simhost_leaf_value(void);
#elif defined(USES_STALE)
extern double simhost_stale_kept(void);
extern double simhost_stale_dropped(void);
#endif

__attribute__((visibility("default"))) void simuser(double t, double dt, double *in, double *out)
{
    (void)t;
    (void)dt;
#if defined(USES_NOWHERE)
    out[0] = simhost_defined_nowhere(in[0]);
#elif defined(USES_MANY)
    out[0] = simhost_nowhere_a(in[0]) + simhost_nowhere_b(in[0]) + simhost_nowhere_c(in[0]) +
             simhost_nowhere_d(in[0]) + simhost_nowhere_e(in[0]);
    _ZdlPv(0);
#elif defined(USES_WEAK)
    out[0] = simhost_defined_nowhere ? simhost_defined_nowhere(in[0]) : in[0];
#elif defined(USES_LEAF)
    out[0] = in[0] * simhost_branch_value() * simhost_leaf_value();
#elif defined(USES_COSINE)
    out[0] = cos(in[0]);
#elif defined(USES_STALE)
    out[0] = in[0] * simhost_stale_kept() * simhost_stale_dropped();
#endif
}
