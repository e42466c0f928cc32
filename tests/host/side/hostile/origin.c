/* A library that finds its dependency through RUNPATH $ORIGIN (ORIGIN_USER), and that
 * dependency (built without ORIGIN_USER): both in one folder, as a user ships them. */
#ifdef ORIGIN_USER
double neighbour_gain(void);

__attribute__((visibility("default"))) void simuser(double t, double dt, const double* in, double* out)
{
    (void)dt;
    const double e = in[0] - in[1];
    out[0] = e > 0 ? 1.0 : 0.0;
    out[1] = e > 0 ? 0.0 : 1.0;
    out[2] = neighbour_gain() * e;
    out[7] = t;
}
#else
__attribute__((visibility("default"))) double neighbour_gain(void)
{
    return 2.5;
}
#endif
