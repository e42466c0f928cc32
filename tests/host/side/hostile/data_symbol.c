/* A library whose simuser is a data object, not a function: a host that called it would
 * jump into data. */
__attribute__((visibility("default"))) double simuser[8] = {1, 2, 3, 4, 5, 6, 7, 8};
