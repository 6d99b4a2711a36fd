#include "kernel32_posix/terminal.hpp"

#include <cerrno>
#include <cstring>

namespace kernel32_posix {

void make_binary(termios& settings) {
    settings.c_iflag &=
        ~static_cast<tcflag_t>(BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC);
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    settings.c_cflag |= CREAD;
}

bool same_settings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

bool apply_settings(int fd, const termios& wanted) {
    int result = 0;
    do {
        result = tcsetattr(fd, TCSANOW, &wanted);
    } while (result != 0 && errno == EINTR);
    termios now{};
    return result == 0 && tcgetattr(fd, &now) == 0 && same_settings(now, wanted);
}

} // namespace kernel32_posix
