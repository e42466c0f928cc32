/* The dependency of needs_absent.so, deleted after linking it. */
int simhost_absent_value(void)
{
    return 1;
}
