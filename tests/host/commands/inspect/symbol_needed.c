/* The libraries symbol_user.c's libraries need, one per build flag:
 *   LEAF          libsimhost_leaf.so
 *   BRANCH        libsimhost_branch.so, which needs libsimhost_leaf.so
 *   STALE_FULL    libsimhost_stale.so as a user's library was linked against it
 *   STALE_SHORT   libsimhost_stale.so as the user's library finds it, one function short */
#if defined(LEAF)
__attribute__((visibility("default"))) double simhost_leaf_value(void)
{
    return 3.0;
}
#elif defined(BRANCH)
extern double simhost_leaf_value(void);

__attribute__((visibility("default"))) double simhost_branch_value(void)
{
    return simhost_leaf_value() - 1.0;
}
#elif defined(STALE_FULL) || defined(STALE_SHORT)
__attribute__((visibility("default"))) double simhost_stale_kept(void)
{
    return 2.0;
}
#if defined(STALE_FULL)
__attribute__((visibility("default"))) double simhost_stale_dropped(void)
{
    return 5.0;
}
#endif
#endif
