#pragma once

#include <termios.h>

namespace testing_support {

// The test program's own look at each write of a terminal's settings by the
// code under test, wrapped at link time (-Wl,--wrap=tcsetattr;
// tcsetattr_wrap.cpp defines the wrap): called after the write, with its
// result and errno. Each program linked with the wrap defines it.
void seen_tcsetattr(int fd, int actions, const termios& settings, int result, int error);

} // namespace testing_support
