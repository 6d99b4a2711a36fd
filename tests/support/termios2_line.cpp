#include "termios2_line.hpp"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace testing_support {

bool set_speeds_with_termios2(int port, unsigned long output, unsigned long input) {
    termios2 settings{};
    if (ioctl(port, TCGETS2, &settings) != 0) {
        return false;
    }
    settings.c_cflag &= ~(CBAUD | CIBAUD);
    settings.c_cflag |= BOTHER | (input != 0 ? BOTHER << IBSHIFT : 0);
    settings.c_ospeed = static_cast<speed_t>(output);
    settings.c_ispeed = static_cast<speed_t>(input);
    return ioctl(port, TCSETS2, &settings) == 0;
}

} // namespace testing_support
