// A terminal's settings as a whole: binary transfer, comparison, and applying
// them.
#pragma once

#include <termios.h>

namespace kernel32_posix {

// Makes bytes move unchanged, as on every Windows comm port: no echo, line
// editing, signals, CR/LF translation, 8th-bit stripping, error marking or
// output processing, and the receiver on. Speed, framing, flow control,
// parity checking and time-outs stay as they are.
void make_binary(termios& settings);

// Whether the two hold the same line settings.
bool same_settings(const termios& a, const termios& b);

// Applies `wanted` at once, without flushing either queue, and confirms that
// the terminal now holds it: tcsetattr() succeeds when any part took.
bool apply_settings(int fd, const termios& wanted);

} // namespace kernel32_posix
