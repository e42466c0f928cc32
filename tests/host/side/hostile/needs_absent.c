/* A library that needs another one that is not there when it is loaded: it is linked
 * against libsimhost_absent.so, which the build deletes again. */
extern int simhost_absent_value(void);

__attribute__((visibility("default"))) void simuser(double t, double dt, const double* in, double* out)
{
    (void)t;
    (void)dt;
    (void)in;
    out[0] = simhost_absent_value();
}
