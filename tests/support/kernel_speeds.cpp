// The kernel's own termios2, which <termios.h> cannot be included beside.
#include "kernel_speeds.hpp"

#include <asm/termbits.h>
#include <cerrno>
#include <sys/ioctl.h>

namespace testing_support {

namespace {

// The B constants of the rates the tests set, BOTHER for any other.
tcflag_t code_of(unsigned speed) {
    switch (speed) {
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    default: return BOTHER;
    }
}

} // namespace

bool kernel_speeds(int fd, KernelSpeeds& speeds) {
    termios2 line{};
    if (ioctl(fd, TCGETS2, &line) != 0) {
        return false;
    }
    speeds.input = line.c_ispeed;
    speeds.output = line.c_ospeed;
    return true;
}

bool set_kernel_speeds(int fd, unsigned input, unsigned output, SpeedEncoding encoding) {
    const bool numbers = encoding == SpeedEncoding::numbers;
    // An input speed of 0 is none of its own: CIBAUD 0, "as the output".
    const tcflag_t input_code = input == 0 ? 0 : numbers ? BOTHER : code_of(input);
    const tcflag_t output_code = numbers ? BOTHER : code_of(output);
    if (!numbers && (input_code == BOTHER || output_code == BOTHER)) {
        errno = EINVAL;
        return false;
    }
    termios2 line{};
    if (ioctl(fd, TCGETS2, &line) != 0) {
        return false;
    }
    line.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    line.c_cflag |= output_code | (input_code << IBSHIFT);
    line.c_ispeed = input;
    line.c_ospeed = output;
    return ioctl(fd, TCSETS2, &line) == 0;
}

} // namespace testing_support
