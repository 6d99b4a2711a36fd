// The simulated port's line settings: set up before the program comes, and
// described afterwards for the test to read.
#pragma once

#include "scenario.hpp"

#include <optional>
#include <string>
#include <termios.h>

namespace device_sim {

// The termios rate for `baud`, among the rates the simulator offers.
std::optional<speed_t> speed_code(unsigned long baud);

// `settings` (a fresh pseudo-terminal's) changed as the scenario asks.
termios initial_settings(termios settings, const InitialLine& line);

// One "key value" line per setting a test may check.
std::string describe(const termios& t);

} // namespace device_sim
