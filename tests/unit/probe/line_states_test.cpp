// Whatever state a port is found in, the run must work with it: a few hundred
// seeded random line states, each one a pseudo-terminal accepts, each put
// through the run's settings change and then through a whole run.
#include "capture.hpp"
#include "probe/run.hpp"
#include "pty_port.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <poll.h>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using testing_support::PtyPort;

constexpr unsigned first_seed = 20261222;
constexpr int state_count = 300;

const speed_t speeds[] = {B0,       B50,      B75,      B110,     B134,     B150,     B200,
                          B300,     B600,     B1200,    B1800,    B2400,    B4800,    B9600,
                          B19200,   B38400,   B57600,   B115200,  B230400,  B460800,  B500000,
                          B576000,  B921600,  B1000000, B1152000, B1500000, B2000000, B2500000,
                          B3000000, B3500000, B4000000};
const tcflag_t data_sizes[] = {CS5, CS6, CS7, CS8};

// Every flag of each word, as Linux defines them.
constexpr tcflag_t input_flags = IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR |
                                 IGNCR | ICRNL | IUCLC | IXON | IXANY | IXOFF | IMAXBEL | IUTF8;
constexpr tcflag_t output_flags = OPOST | OLCUC | ONLCR | OCRNL | ONOCR | ONLRET | OFILL | OFDEL |
                                  NLDLY | CRDLY | TABDLY | BSDLY | VTDLY | FFDLY;
constexpr tcflag_t control_flags =
    CSTOPB | CREAD | PARENB | PARODD | HUPCL | CLOCAL | CMSPAR | CRTSCTS;
constexpr tcflag_t local_flags = ISIG | ICANON | XCASE | ECHO | ECHOE | ECHOK | ECHONL | NOFLSH |
                                 TOSTOP | ECHOCTL | ECHOPRT | ECHOKE | FLUSHO | PENDIN | IEXTEN |
                                 EXTPROC;

// What the run may change: speed, framing and the receiver switch, and the
// flags binary mode clears so that bytes pass unchanged.
constexpr tcflag_t run_control = CBAUD | CIBAUD | CSIZE | PARENB | CSTOPB | CREAD;
constexpr tcflag_t binary_input = BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC;
constexpr tcflag_t binary_output = OPOST;
constexpr tcflag_t binary_local = ECHO | ECHONL | ICANON | ISIG | IEXTEN;

std::string describe(const termios& t) {
    char text[512];
    int used =
        std::snprintf(text, sizeof text,
                      "iflag %#o oflag %#o cflag %#o lflag %#o ispeed %#o ospeed %#o "
                      "start %02x stop %02x min %u time %u; cc",
                      t.c_iflag, t.c_oflag, t.c_cflag, t.c_lflag, cfgetispeed(&t), cfgetospeed(&t),
                      t.c_cc[VSTART], t.c_cc[VSTOP], t.c_cc[VMIN], t.c_cc[VTIME]);
    for (const cc_t c : t.c_cc) {
        used +=
            std::snprintf(text + used, sizeof text - static_cast<std::size_t>(used), " %02x", c);
    }
    return text;
}

// A random line state: flags at random, each data size and speed, control
// characters often 0 or equal to another, and time-outs that end a read once
// the reply has come (VMIN at least 1, or VTIME long enough for the device).
termios random_state(std::mt19937& random) {
    termios t{};
    t.c_iflag = static_cast<tcflag_t>(random()) & input_flags;
    t.c_oflag = static_cast<tcflag_t>(random()) & output_flags;
    t.c_cflag = (static_cast<tcflag_t>(random()) & control_flags) |
                data_sizes[random() % std::size(data_sizes)];
    t.c_lflag = static_cast<tcflag_t>(random()) & local_flags;
    for (cc_t& c : t.c_cc) {
        switch (random() % 4) {
        case 0: c = 0; break;
        case 1: c = t.c_cc[random() % NCCS]; break;
        default: c = static_cast<cc_t>(random());
        }
    }
    // As `stty start undef stop undef` leaves a line, or equal otherwise.
    switch (random() % 6) {
    case 0: t.c_cc[VSTART] = t.c_cc[VSTOP] = 0; break;
    case 1: t.c_cc[VSTART] = t.c_cc[VSTOP]; break;
    default: break;
    }
    if (random() % 4 == 0) {
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = static_cast<cc_t>(50 + random() % 206);
    } else {
        t.c_cc[VMIN] = static_cast<cc_t>(1 + random() % 255);
        t.c_cc[VTIME] = static_cast<cc_t>(random());
    }
    const speed_t speed = speeds[random() % std::size(speeds)];
    cfsetospeed(&t, speed);
    cfsetispeed(&t, speed);
    return t;
}

// Six random bytes the line carries as data: with XON/XOFF on, the flow
// characters are the line's own.
std::string random_reply(std::mt19937& random, const termios& found) {
    std::string reply;
    while (reply.size() < 6) {
        const auto byte = static_cast<cc_t>(random());
        if ((found.c_iflag & IXON) != 0 &&
            (byte == found.c_cc[VSTART] || byte == found.c_cc[VSTOP])) {
            continue;
        }
        reply += static_cast<char>(byte);
    }
    return reply;
}

std::string report_of(const std::string& reply) {
    std::string report = reply.substr(0, reply.find('\0')) + "\n";
    for (const char byte : reply) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%.2x ", static_cast<unsigned char>(byte));
        report += hex;
    }
    return report + "\n";
}

class LineStatesTest : public PtyPort {
  protected:
    // The state the port holds once `wanted` was applied to it, or false when
    // the pseudo-terminal refused it.
    bool find_port_in(const termios& wanted, termios& found) {
        if (tcsetattr(port_, TCSANOW, &wanted) != 0) {
            return false;
        }
        found = settings();
        return true;
    }

    // Plays the device: waits for the query, answers with `reply`. Without a
    // query it hangs up, so that a run waiting for a reply ends all the same.
    std::string answer_query(const std::string& reply) {
        const std::string query = receive(1, 5000);
        if (query.empty()) {
            hang_up();
            return query;
        }
        send(reply);
        return query;
    }
};

TEST_F(LineStatesTest, EveryStateAPortCanBeFoundInTakesTheRun) {
    int tried = 0;
    for (unsigned seed = first_seed; tried < state_count; ++seed) {
        std::mt19937 random(seed);
        termios found{};
        if (!find_port_in(random_state(random), found)) {
            continue;
        }
        ++tried;
        const std::string state = "seed " + std::to_string(seed) + ", " + describe(found);

        // The run's change of the line, on its own.
        const HANDLE port = open_com4();
        ASSERT_NE(port, INVALID_HANDLE_VALUE) << state;
        DCB dcb{};
        ASSERT_TRUE(GetCommState(port, &dcb)) << state;
        dcb.BaudRate = 9600;
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        ASSERT_TRUE(SetCommState(port, &dcb)) << state;
        const termios now = settings();
        ASSERT_TRUE(CloseHandle(port)) << state;
        EXPECT_EQ(cfgetospeed(&now), B9600) << state;
        EXPECT_EQ(cfgetispeed(&now), B9600) << state;
        EXPECT_EQ(now.c_cflag & (CSIZE | PARENB | CSTOPB | CREAD), CS8 | CREAD) << state;
        EXPECT_EQ(now.c_iflag & binary_input, 0u) << state;
        EXPECT_EQ(now.c_oflag & binary_output, 0u) << state;
        EXPECT_EQ(now.c_lflag & binary_local, 0u) << state;
        EXPECT_EQ((now.c_iflag ^ found.c_iflag) & ~binary_input, 0u) << state;
        EXPECT_EQ((now.c_oflag ^ found.c_oflag) & ~binary_output, 0u) << state;
        EXPECT_EQ((now.c_cflag ^ found.c_cflag) & ~run_control, 0u) << state;
        EXPECT_EQ((now.c_lflag ^ found.c_lflag) & ~binary_local, 0u) << state;
        EXPECT_TRUE(std::equal(std::begin(now.c_cc), std::end(now.c_cc), std::begin(found.c_cc)))
            << state;

        // A whole run on the same state.
        termios again{};
        ASSERT_TRUE(find_port_in(found, again)) << state;
        const std::string reply = random_reply(random, found);
        std::string query;
        std::thread device([&] { query = answer_query(reply); });
        int status = 1;
        const std::string output = testing_support::capture([&](std::FILE* out) {
            serial::SerialPort run_port;
            status = probe::run(run_port, out);
        });
        device.join();
        ASSERT_EQ(query, "?") << state;
        ASSERT_EQ(output, report_of(reply)) << state;
        ASSERT_EQ(status, 0) << state;
        ASSERT_EQ(receive(1, 0), "") << "nothing but the query reached the device; " << state;
        if (HasFailure()) {
            return;
        }
    }
}

} // namespace
