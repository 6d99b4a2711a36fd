// The simulated port's line settings: set up before the program comes, and
// described afterwards for the test to read.
#pragma once

#include "scenario.hpp"

#include <string>
#include <termios.h>

namespace device_sim {

// `settings` (a fresh pseudo-terminal's) changed as the scenario asks.
termios initial_settings(termios settings, const InitialLine& line);

// One "key value" line per setting a test may check.
std::string describe(const termios& t);

} // namespace device_sim
