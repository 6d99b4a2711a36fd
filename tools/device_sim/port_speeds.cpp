#include "port_speeds.hpp"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace device_sim {

std::optional<PortSpeeds> port_speeds(int port) {
    termios2 settings{};
    if (ioctl(port, TCGETS2, &settings) != 0) {
        return std::nullopt;
    }
    // The kernel fills both rates on every write of the settings, from the
    // B-codes or from BOTHER's rates; an input speed of B0 reads back as the
    // output speed.
    return PortSpeeds{settings.c_ospeed, settings.c_ispeed};
}

} // namespace device_sim
