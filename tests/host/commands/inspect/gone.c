/* Needed by libsimhost_mid.so, and deleted once everything that links with it is built. */
__attribute__((visibility("default"))) double simhost_gone_value(void)
{
    return 3.0;
}
