/* A simuser library that finds a library it needs through a search path relative to its
 * own folder ($ORIGIN/deps): out0 is in0 times what that library gives. */
extern double simhost_needed_value(void);

__attribute__((visibility("default"))) void simuser(double t, double dt, double *in, double *out)
{
    (void)t;
    (void)dt;
    out[0] = in[0] * simhost_needed_value();
}
