/* A library that reads its standard input when it is loaded, as a controller left waiting for
 * a key would: out2 gives the bytes it got (-1 for an error), which must be 0, the end of
 * /dev/null, whatever simhost's own standard input holds. */
#include <unistd.h>

static double bytes_read;

__attribute__((constructor)) static void read_stdin(void)
{
    char buffer[64];
    bytes_read = (double)read(0, buffer, sizeof buffer);
}

__attribute__((visibility("default"))) void simuser(double t, double dt, const double* in, double* out)
{
    (void)t;
    (void)dt;
    (void)in;
    out[2] = bytes_read;
}
