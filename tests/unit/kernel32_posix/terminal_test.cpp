#include "kernel32_posix/terminal.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using kernel32_posix::make_binary;

TEST(TerminalTest, BinaryModeKeepsFramingFlowControlAndTimeOuts) {
    termios t{};
    t.c_iflag = ~tcflag_t{0};
    t.c_oflag = ~tcflag_t{0};
    t.c_cflag = CS7 | PARENB | CSTOPB | CRTSCTS | CLOCAL | HUPCL;
    t.c_lflag = ~tcflag_t{0};
    for (std::size_t i = 0; i < NCCS; ++i) {
        t.c_cc[i] = static_cast<cc_t>(i + 1);
    }
    cfsetospeed(&t, B2400);
    cfsetispeed(&t, B2400);
    const termios before = t;
    make_binary(t);

    const tcflag_t raw_input = BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC;
    EXPECT_EQ(t.c_iflag & raw_input, 0u);
    EXPECT_EQ(t.c_iflag | raw_input, before.c_iflag) << "flow control and parity checking stay";
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    const tcflag_t raw_local = ECHO | ECHONL | ICANON | ISIG | IEXTEN;
    EXPECT_EQ(t.c_lflag & raw_local, 0u);
    EXPECT_EQ(t.c_lflag | raw_local, before.c_lflag);
    EXPECT_EQ(t.c_cflag, before.c_cflag | CREAD);
    EXPECT_EQ(std::memcmp(t.c_cc, before.c_cc, sizeof t.c_cc), 0) << "VMIN and VTIME stay";
    EXPECT_EQ(cfgetospeed(&t), B2400);
}

} // namespace
