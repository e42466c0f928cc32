/* A controller library that is not ours, with vectors of other widths than our controller's:
 * it copies each input into the output of the same slot, out[i] = in[i] for i below both
 * widths it is told (WIDE_INPUTS and WIDE_OUTPUTS in the environment, 6 and 6 unless set),
 * and writes out[i] = i + 0.5 into each output past the inputs. From call WIDE_STRAY_CALL on,
 * WIDE_STRAY = "out:N" writes 1.0 into out[N] (once), "in:N" copies in[N] into out[2], and
 * "in:N>M" into out[M]. Plain C without sanitizers, as a user's build would be. */
#include <stdlib.h>
#include <string.h>

#define WIDE_STRAY_CALL 100

static long calls;
static int inputs = -1, outputs, stray_slot = -1, stray_into = 2;
static char stray_kind;

static int from_environment(const char* name, int fallback)
{
    const char* text = getenv(name);
    return text != NULL ? atoi(text) : fallback;
}

static void configure(void)
{
    inputs = from_environment("WIDE_INPUTS", 6);
    outputs = from_environment("WIDE_OUTPUTS", 6);
    const char* stray = getenv("WIDE_STRAY");
    if (stray != NULL && (strncmp(stray, "out:", 4) == 0 || strncmp(stray, "in:", 3) == 0)) {
        stray_kind = stray[0];
        stray_slot = atoi(strchr(stray, ':') + 1);
        const char* into = strchr(stray, '>');
        if (into != NULL) {
            stray_into = atoi(into + 1);
        }
    }
}

__attribute__((visibility("default"))) void simuser(double time, double dt, double* in, double* out)
{
    (void)time;
    (void)dt;
    if (inputs < 0) {
        configure();
    }
    for (int i = 0; i < outputs; ++i) {
        out[i] = i < inputs ? in[i] : i + 0.5;
    }
    if (calls >= WIDE_STRAY_CALL && stray_kind == 'i') {
        out[stray_into] = in[stray_slot];
    }
    if (calls == WIDE_STRAY_CALL && stray_kind == 'o') {
        out[stray_slot] = 1.0;
    }
    ++calls;
}
