/* The stdcall mistake: exported as simuser@24, and the callee pops its arguments. */
__declspec(dllexport) void __stdcall simuser(double time, double dt, const double* in, double* out)
{
    out[0] = time + dt + in[0];
}
