/* A library other libraries need: origin_user.c's, or, built as libsimhost_mid.so, one that
 * needs another in turn (NEEDS_GONE: libsimhost_gone.so, which the build deletes again). */
#ifdef NEEDS_GONE
extern double simhost_gone_value(void);
#endif

__attribute__((visibility("default"))) double simhost_needed_value(void)
{
#ifdef NEEDS_GONE
    return simhost_gone_value();
#else
    return 2.0;
#endif
}
