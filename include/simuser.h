/* simuser.h: the interface between a time-stepping host and a controller library.
 *
 * A simuser library exports exactly one function, simuser, under that plain name. The host
 * loads the library, looks the name up, and calls it once per time step:
 *
 *     simuser(time, dt, in, out)
 *
 *   time  the host's simulation time of this step, in s
 *   dt    the host's time step, in s
 *   in    SIMUSER_INPUTS doubles the host filled for this step; the library only reads them
 *   out   SIMUSER_OUTPUTS doubles the library fills; the host keeps the one vector for the
 *         whole run, so an output left unwritten holds its value from the call before
 *
 * The host owns both vectors; the library keeps no pointer to them after the call. Calls
 * never overlap. On 32-bit x86 Windows the function is cdecl (arguments pushed right to
 * left, the caller removes them) and exported undecorated; elsewhere it is the platform's
 * standard C calling convention.
 *
 * Plain C, so that a controller written in C can include it; C++ sees it as extern "C".
 * Including it is optional: a library that defines the function with this prototype and
 * exports it is a simuser library.
 */
#ifndef SIMUSER_H
#define SIMUSER_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define SIMUSER_CALL __cdecl
#define SIMUSER_EXPORT __declspec(dllexport)
#else
#define SIMUSER_CALL
#define SIMUSER_EXPORT __attribute__((visibility("default")))
#endif

/* The sizes of the two vectors. */
enum { SIMUSER_INPUTS = 3, SIMUSER_OUTPUTS = 8 };

/* What simhost feeds into each input slot. */
enum {
    SIMUSER_IN_REFERENCE = 0, /* the reference (set point) at this step's time */
    SIMUSER_IN_MEASURED = 1,  /* the sensor's reading of the power stage at this step's time */
    SIMUSER_IN_FCPU = 2       /* the processor clock the controller emulates, in Hz */
};

/* The entry point's type; a host holds a pointer to one of these. */
typedef void SIMUSER_CALL simuser_function(double time, double dt, double *in, double *out);

/* The entry point that the library defines and exports. */
SIMUSER_EXPORT simuser_function simuser;

#ifdef __cplusplus
}
#endif

#endif /* SIMUSER_H */
