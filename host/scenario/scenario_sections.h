// The sections of a scenario that an event may change, each read by the rules of
// scenario_reader.h: plant, sensor and reference (scenario_sections.cpp), and the [[event]]
// tables (scenario_events.cpp). load_scenario (scenario.cpp) reads them with the others.
#pragma once

#include "scenario/scenario.h"
#include "scenario/scenario_reader.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// plant: the kind, its constants, what the sensor measures, the dead time (a whole number of steps of dt).
PlantSettings read_plant(const ScenarioReader& s, double dt);

// spice (plant.kind = "spice"): the netlist, the sources of the library's gates and outputs
// (of its widths), the probes, the .param values.
SpiceSettings read_spice(const ScenarioReader& s, const LibraryDescription& library);

// Each input the wiring feeds from a netlist's probe, found among sc.spice.probes by its name
// (or as the probe is written); one the netlist's keys do not record fails naming the key.
void wire_spice_probes(const ScenarioReader& s, Scenario& sc);

// A signal of the plant by the name a key gives it: for a built-in plant "iL", "vab" and its
// second state ("vC" of rlc, "speed" of dcmotor); for a netlist one of the probes the run
// records (find_spice_probe) and nothing else (it has no bridge of simhost's: no vab). The
// step record's name of it (run/step_signal.h): "iL", "vab", "vC", "speed", or for a probe
// "iL" (the first), "vC" (the second), "probeN" past them; none when the plant has no such
// signal.
std::optional<std::string> plant_step_signal(const PlantSettings& plant, const SpiceSettings& spice, const std::string& name);

// For messages: "a signal of the rl plant, \"iL\", \"vab\"", or of a netlist "a signal of
// the spice plant, a probe the run records: \"l1#branch\", \"van\" (v(a,n))".
std::string plant_signals_named(const PlantSettings& plant, const SpiceSettings& spice);

// sensor: gain, offset, noise, the ADC, the delay (a whole number of steps of dt).
SensorSettings read_sensor(const ScenarioReader& s, double dt);

// sensors: the named sensors of [sensors.NAME], by name, each with the chain of [sensor] and
// what it measures (plant.measure's signal unless sensors.NAME.measure says otherwise). The
// reader has checked the names and keys.
std::vector<NamedSensor> read_sensors(const ScenarioReader& s, double dt, const PlantSettings& plant,
                                      const SpiceSettings& spice);

// reference: the kind and the values that kind needs.
ReferenceSettings read_reference(const ScenarioReader& s);

// The [[event]] tables: checked, put in the order they apply, and each with the settings
// after it, read by the same rules as the file's own keys. Needs sc's time step, steps,
// plant and reference; warns in sc of an event after the run, and notes in sc.sensor an
// offset that an event sets.
std::vector<ScenarioEvent> read_events(const ScenarioReader& base, Scenario& sc);
