// The kernel's own record of a terminal's two speeds, in bits per second
// (TCGETS2), however they were set. It stands apart from <termios.h>, whose
// struct termios the kernel's header would declare a second time.
#pragma once

namespace kernel32_posix {

// False, leaving both as they were, where the kernel (or an emulator) does
// not answer TCGETS2.
bool kernel_speeds(int fd, unsigned& input, unsigned& output);

} // namespace kernel32_posix
