// The simulated device's event loop: it publishes its port, answers what it
// hears until it is stopped, and writes its record.
#pragma once

#include "scenario.hpp"

namespace device_sim {

// Plays `scenario` to its end; the exit status of the simulator.
int run_device(const Scenario& scenario);

} // namespace device_sim
