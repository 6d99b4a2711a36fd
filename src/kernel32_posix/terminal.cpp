#include "kernel32_posix/terminal.hpp"

#include "kernel32_posix/line_settings.hpp"

#include <cerrno>

namespace kernel32_posix {

bool apply_settings(int fd, const termios& wanted) {
    int result = 0;
    do {
        result = tcsetattr(fd, TCSANOW, &wanted);
    } while (result != 0 && errno == EINTR);
    termios now{};
    return result == 0 && tcgetattr(fd, &now) == 0 && same_settings(now, wanted);
}

} // namespace kernel32_posix
