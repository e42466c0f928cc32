// ngspice never frees some of what it allocates, and the reload after its exit unloads it, so
// that LeakSanitizer cannot tell its blocks from this program's by their module: this test
// program, which loads ngspice in its own process, leaves leak detection off (AddressSanitizer
// still checks every access). simhost itself loads ngspice only in its library side, which
// ends without the leak check.
extern "C" const char* __lsan_default_options()
{
    return "detect_leaks=0";
}
