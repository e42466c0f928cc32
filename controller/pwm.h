// PWM timer: up/down counter, two compare registers reloaded at the top, two outputs.
#pragma once

// Step the counter, turn at the bottom (request a sample) and at the top (reload the
// compare registers from uc).
void pwm_count();

// PWMn := 1 while the counter is below ComparRegn.
void pwm_compare();
