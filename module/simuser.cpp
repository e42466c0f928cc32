// The library's single entry point. The host calls simuser once per time step; each call
// advances the emulated controller by exactly one step, in a fixed order of stages, and
// writes all eight outputs from the state the last stage left.
//
//   in[0]  reference          out[0]  PWM1        out[4]  y
//   in[1]  measured value     out[1]  PWM2        out[5]  evk
//   in[2]  Fcpu               out[2]  uk          out[6]  contador
//                             out[3]  ref         out[7]  uc
#include "control_law.h"
#include "pwm.h"
#include "simuser.h"
#include "state.h"
#include "timing.h"

#ifdef _WIN32
#include <windows.h>
#endif

void SIMUSER_CALL simuser(double time, double dt, double* in, double* out)
{
    (void)time;  // the controller keeps its own time: one step per call

    timing_update(dt, in);
    sample_measurement(in);
    control_law(in);
    pwm_count();
    pwm_compare();

    const ControllerState& s = state;
    out[0] = static_cast<double>(s.PWM1);
    out[1] = static_cast<double>(s.PWM2);
    out[2] = s.uk;
    out[3] = s.ref;
    out[4] = s.y;
    out[5] = s.evk;
    out[6] = static_cast<double>(s.contador);
    out[7] = s.uc;
}

#ifdef _WIN32
// Loading and unloading do no work of their own; the state is initialised statically.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID)
{
    return TRUE;
}
#endif
