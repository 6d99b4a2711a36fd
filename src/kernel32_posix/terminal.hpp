// Applying line settings to a terminal.
#pragma once

#include <termios.h>

namespace kernel32_posix {

// Applies `wanted` at once, without flushing either queue, and confirms that
// the terminal now holds it: tcsetattr() succeeds when any part took.
bool apply_settings(int fd, const termios& wanted);

} // namespace kernel32_posix
