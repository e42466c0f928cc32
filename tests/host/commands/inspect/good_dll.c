/* A correct simuser DLL: undecorated cdecl export, no runtime DLLs beyond Windows' own. */
__declspec(dllexport) void __cdecl simuser(double time, double dt, const double* in, double* out)
{
    out[0] = time + dt + in[0];
}
