// The speeds the kernel holds for a terminal, in baud, whichever call set
// them: tcsetattr() with a B-code, or TCSETS2 with BOTHER and the rate
// itself (as Wine does). A separate file because the kernel's termios2
// cannot share a translation unit with the C library's <termios.h>.
#pragma once

#include <optional>

namespace device_sim {

struct PortSpeeds {
    unsigned long output;
    unsigned long input; // the output speed where the line has none of its own
};

// None where the kernel (or an emulator of it) offers no TCGETS2.
std::optional<PortSpeeds> port_speeds(int port);

} // namespace device_sim
