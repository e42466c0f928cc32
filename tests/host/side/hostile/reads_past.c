/* A library that expects four inputs where simhost gives three: from call READ_FROM on it
   reads in[3] into out2 (2 in[3] + 1), its gates and counter steady, so that the run goes
   on and only the NaN read past in[] shows. */
#define READ_FROM 40

static long long calls = 0;

__attribute__((visibility("default"))) void simuser(double t, double dt, const double* in, double* out)
{
    (void)t;
    (void)dt;
    out[0] = 0.5;
    out[1] = 0.5;
    out[2] = calls >= READ_FROM ? 2.0 * in[3] + 1.0 : in[1];
    out[6] = 1.0;
    ++calls;
}
