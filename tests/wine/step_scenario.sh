# Sourced by the Wine tests: write_step_scenario FILE DLL writes the scenario they run a
# hostile DLL in, 160 steps of a step reference into a 0.1 ohm, 1 mH load at 10 V, no plot.
write_step_scenario() {
  cat >"$1" <<TOML
[module]
library = "$2"
[clock]
fcpu = 1e6
[run]
dt = 0.000624  # 4992 / 1e6 / 8 s: the step of run.steps_per_period = 8, which is our controller's period (the DLL is not ours)
stop = 0.1
[reference]
kind = "step"
before = 0.0
after = 1.0
at = 0.01
[plant]
kind = "rl"
vdc = 10.0
r = 0.1
l = 1e-3
[output]
plot = false
TOML
}
