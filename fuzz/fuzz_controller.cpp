// Fuzz target over the controller units linked directly: any sequence of calls to simuser,
// with any doubles and clock changes, optionally from a counter position that a real run
// reaches only after ~2^31 calls. After every call the controller state must hold its
// invariants and agree, variable by variable and output by output, with the reference
// controller driven by the same calls.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "call_script.h"
#include "check.h"
#include "initial_state.h"
#include "reference_controller.h"
#include "simuser.h"
#include "state.h"


namespace {

void check_state(long n, const fuzz::Call& call, const double* out, const reference::Controller& model)
{
    using fuzz::bits_of;
    auto fail = [&](const char* what) {
        fuzz::describe_call(call);
        std::fprintf(stderr, "  contador %d direccion %d FLAG_muestreo %d FLAG_calcu %d PWM %d %d Ncont %d\n", state.contador,
                     state.direccion, state.FLAG_muestreo, state.FLAG_calcu, state.PWM1, state.PWM2, state.Ncont);
        fuzz::fail(n, what);
    };
    if (state.FLAG_muestreo != 0 && state.FLAG_muestreo != 1) fail("FLAG_muestreo is neither 0 nor 1");
    if (state.FLAG_calcu != 0) fail("FLAG_calcu is not 0 between calls");
    if (state.PWM1 != 0 && state.PWM1 != 1) fail("PWM1 is neither 0 nor 1");
    if (state.PWM2 != 0 && state.PWM2 != 1) fail("PWM2 is neither 0 nor 1");
    if (state.direccion != 1 && state.direccion != -1) fail("direccion is neither +1 nor -1");
    if (out[6] != static_cast<double>(state.contador)) fail("output 6 is not contador");
    if (out[0] != static_cast<double>(state.PWM1) || out[1] != static_cast<double>(state.PWM2)) fail("outputs 0 and 1 are not PWM1 and PWM2");

    if (state.contador != model.counter) fail("contador differs from the reference");
    if (state.direccion != model.direction) fail("direccion differs from the reference");
    if (state.FLAG_muestreo != model.sample_request) fail("FLAG_muestreo differs from the reference");
    if (state.Ncont != model.calls_per_period) fail("Ncont differs from the reference");
    if (state.ComparReg1 != model.compare1 || state.ComparReg2 != model.compare2) fail("a compare register differs from the reference");
    if (bits_of(state.evkm1) != bits_of(model.previous_error)) fail("evkm1 differs from the reference");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::CallScript script(data, size);
    restore_initial_state();
    reference::Controller model;
    if (const auto start = script.start()) {
        // A counter that has run away. Between calls the sampling request is up only with the
        // counter at 0, so with the counter anywhere else it is down.
        state.contador = model.counter = start->counter;
        state.direccion = model.direction = start->direction;
        state.FLAG_muestreo = 0;
        model.sample_request = 0;
        if (start->uc) state.uc = model.counts_output = *start->uc;  // as a sample before the start left it
    }

    // Exactly sized vectors, so that a read or write past either end is caught.
    const auto in = std::make_unique<double[]>(3);
    const auto out = std::make_unique<double[]>(8);

    long n = 0;
    fuzz::Call call;
    while (script.next(call)) {
        for (int r = 0; r < call.repeat && n < fuzz::max_calls_per_input; ++r) {
            ++n;
            for (int i = 0; i < 3; ++i) in[i] = call.in[i];
            for (int i = 0; i < 8; ++i) out[i] = -12345.678;  // every output must be written
            simuser(call.time, call.dt, in.get(), out.get());
            const reference::Outputs expected = model.step(call.dt, call.in);
            check_state(n, call, out.get(), model);
            fuzz::check_outputs(n, call, out.get(), expected);
        }
    }
    return 0;
}
