/* The runtime-DLL mistake: linked with -shared-libgcc, the 64-bit division below calls
   libgcc's helper in libgcc_s_dw2-1.dll, which a bare Windows machine does not have. */
__declspec(dllexport) void __cdecl simuser(double time, double dt, const double* in, double* out)
{
    const long long counts = (long long)in[0];
    const long long period = (long long)in[1];
    out[0] = (double)(counts / period) + time + dt;
}
