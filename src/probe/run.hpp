// The program's one exchange: query the device on COM4 and report its reply.
#pragma once

#include "serial/serial_port.hpp"

#include <cstdio>

namespace probe {

// Opens and sets up the port, sends '?', collects the six-byte reply, reports
// it and closes the port. Returns the exit status: 0, or -1 after the first
// failing step, whose one-line message goes to `out`. A failed run leaves the
// port to the end of the process.
int run(serial::SerialPort& port, std::FILE* out);

} // namespace probe
