// The simulated port's line settings: set up before the program comes, read
// as the program left them, and described afterwards for the test to read.
#pragma once

#include "port_speeds.hpp"
#include "scenario.hpp"
#include "wire.hpp"

#include <optional>
#include <string>
#include <termios.h>

namespace device_sim {

// The termios rate for `baud`, among the rates the simulator offers.
std::optional<speed_t> speed_code(unsigned long baud);

// Those rates, for messages: "50, 75, ..., 4000000".
std::string rates_offered();

// The speeds of `port`, whose settings are `t`: as the kernel holds them,
// else (under an emulator without TCGETS2) read from the B-codes in `t`.
PortSpeeds speeds_of(int port, const termios& t);

// The port's line as its UART sends (at the output speed) and hears (at the
// input speed); none while the speed is 0 (a hang-up) or one the simulator
// does not know.
std::optional<LineSettings> sending_line(const termios& t, const PortSpeeds& speeds);
std::optional<LineSettings> hearing_line(const termios& t, const PortSpeeds& speeds);

// `settings` (a fresh pseudo-terminal's) changed as the scenario asks.
termios initial_settings(termios settings, const InitialLine& line);

// One "key value" line per setting a test may check.
std::string describe(const termios& t, const PortSpeeds& speeds);

} // namespace device_sim
