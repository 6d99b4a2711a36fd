// Setting a terminal's speeds as Wine sets a serial port's: with TCSETS2,
// BOTHER in c_cflag and the rates themselves. Apart from the tests that use
// it, as the kernel's termios2 cannot share a file with <termios.h>.
#pragma once

namespace testing_support {

// BOTHER for the output speed, and BOTHER << IBSHIFT for the input speed
// unless `input` is 0 (none of its own: the output speed). False, with errno
// set, where the kernel (or an emulator) refuses.
bool set_speeds_with_termios2(int port, unsigned long output, unsigned long input);

} // namespace testing_support
