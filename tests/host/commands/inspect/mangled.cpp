// The C++ mistake: no extern "C", so the export is the mangled _Z7simuserddPKdPd.
#ifdef _WIN32
#define FIXTURE_EXPORT __declspec(dllexport)
#else
#define FIXTURE_EXPORT __attribute__((visibility("default")))
#endif

FIXTURE_EXPORT void simuser(double time, double dt, const double* in, double* out)
{
    out[0] = time + dt + in[0];
}
