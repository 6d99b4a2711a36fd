#include "kernel32_posix/kernel_speeds.hpp"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace kernel32_posix {

bool kernel_speeds(int fd, unsigned& input, unsigned& output) {
    termios2 line{};
    if (ioctl(fd, TCGETS2, &line) != 0) {
        return false;
    }
    input = line.c_ispeed;
    output = line.c_ospeed;
    return true;
}

} // namespace kernel32_posix
