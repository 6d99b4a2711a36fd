// What the tests of the stand-in's comm calls share (tests/unit/kernel32_posix):
// a pseudo-terminal found as COM4, with reads to its end, and the lines
// other programs leave on it.
#pragma once

#include "pty_port.hpp"
#include "termios_fields.hpp"

#include <cstddef>
#include <string>
#include <termios.h>

namespace testing_support {

class CommPortTest : public PtyPort {
  protected:
    std::string read_all(HANDLE port, std::size_t count) {
        std::string bytes(count, '\0');
        std::size_t got = 0;
        while (got < count) {
            DWORD n = 0;
            if (ReadFile(port, bytes.data() + got, static_cast<DWORD>(count - got), &n, nullptr) ==
                    FALSE ||
                n == 0) {
                break;
            }
            got += n;
        }
        bytes.resize(got);
        return bytes;
    }
};

// What another program may have left on the line; a pseudo-terminal always
// carries 8 data bits without parity, so those cannot be made distinctive.
inline termios distinctive(termios t) {
    cfsetospeed(&t, B19200);
    cfsetispeed(&t, B19200);
    t.c_cflag |= CSTOPB | CRTSCTS | CLOCAL | HUPCL;
    t.c_iflag |= IXON | IXOFF | IXANY | INPCK | IGNBRK | ICRNL;
    t.c_oflag |= OPOST | ONLCR;
    t.c_lflag |= ECHO | ICANON | ISIG | IEXTEN;
    t.c_cc[VSTART] = 0x01;
    t.c_cc[VSTOP] = 0x02;
    t.c_cc[VINTR] = 0x18;
    t.c_cc[VEOF] = 0x19;
    t.c_cc[VMIN] = 3;
    t.c_cc[VTIME] = 7;
    return t;
}

// `t` as binary mode leaves it: every flag that changes bytes off.
inline termios in_binary_mode(termios t) {
    t.c_iflag &= ~static_cast<tcflag_t>(BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag |= CREAD;
    return t;
}

inline bool same(const termios& a, const termios& b) {
    return same_fields(a, b);
}

// The four fields the run changes.
inline void ask_for_the_runs_settings(DCB& dcb) {
    dcb.BaudRate = 9600;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
}

} // namespace testing_support
