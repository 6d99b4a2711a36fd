#include "line.hpp"

#include <cctype>
#include <cstdio>
#include <string>

namespace device_sim {

namespace {

void turn(tcflag_t& word, tcflag_t bits, bool on) {
    word = on ? (word | bits) : (word & ~bits);
}

const char* on_off(tcflag_t word, tcflag_t bit) {
    return (word & bit) != 0 ? "on" : "off";
}

struct Speed {
    unsigned long baud{};
    speed_t code{};
};

// The rates offered, kept here apart from the program's own table on
// purpose: the simulator is an independent model of the line, so a rate the
// program maps wrong shows as a line the device does not hear.
const Speed speeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

// A rate in no table: what the B-codes say where they name no rate (BOTHER
// read without TCGETS2).
constexpr unsigned long unknown_rate = ~0UL;

// The rate of `code`: 0 for B0 (a hang-up).
unsigned long baud_of(speed_t code) {
    if (code == B0) {
        return 0;
    }
    for (const Speed& speed : speeds) {
        if (speed.code == code) {
            return speed.baud;
        }
    }
    return unknown_rate;
}

bool offered(unsigned long baud) {
    for (const Speed& speed : speeds) {
        if (speed.baud == baud) {
            return true;
        }
    }
    return false;
}

// For the record: the rate, 0 for a hang-up, or "unknown".
std::string rate_text(unsigned long baud) {
    return baud == 0 || offered(baud) ? std::to_string(baud) : "unknown";
}

const char* parity_of(tcflag_t cflag) {
    if ((cflag & PARENB) == 0) {
        return "none";
    }
    if ((cflag & CMSPAR) != 0) {
        return (cflag & PARODD) != 0 ? "mark" : "space";
    }
    return (cflag & PARODD) != 0 ? "odd" : "even";
}

int data_bits_of(tcflag_t cflag) {
    switch (cflag & CSIZE) {
    case CS5: return 5;
    case CS6: return 6;
    case CS7: return 7;
    default: return 8;
    }
}

// The port's framing at `baud`; none at 0 (a hang-up) or at a rate not in
// the table.
std::optional<LineSettings> line_at(const termios& t, unsigned long baud) {
    if (!offered(baud)) {
        return std::nullopt;
    }
    const char parity = parity_of(t.c_cflag)[0];
    return LineSettings{baud, data_bits_of(t.c_cflag),
                        static_cast<char>(std::toupper(static_cast<unsigned char>(parity))),
                        (t.c_cflag & CSTOPB) != 0 ? 2 : 1};
}

} // namespace

PortSpeeds speeds_of(int port, const termios& t) {
    if (const auto kernel = port_speeds(port)) {
        return *kernel;
    }
    const unsigned long output = baud_of(cfgetospeed(&t));
    const speed_t input = cfgetispeed(&t);
    return {output, input != B0 ? baud_of(input) : output};
}

std::optional<LineSettings> sending_line(const termios& t, const PortSpeeds& speeds) {
    return line_at(t, speeds.output);
}

std::optional<LineSettings> hearing_line(const termios& t, const PortSpeeds& speeds) {
    return line_at(t, speeds.input);
}

std::optional<speed_t> speed_code(unsigned long baud) {
    for (const Speed& speed : speeds) {
        if (speed.baud == baud) {
            return speed.code;
        }
    }
    return std::nullopt;
}

std::string rates_offered() {
    std::string rates;
    for (const Speed& speed : speeds) {
        rates += (rates.empty() ? "" : ", ") + std::to_string(speed.baud);
    }
    return rates;
}

termios initial_settings(termios settings, const InitialLine& line) {
    if (!line.cooked) {
        cfmakeraw(&settings);
        settings.c_cc[VMIN] = 1;
        settings.c_cc[VTIME] = 0;
    }
    if (line.ixon) {
        turn(settings.c_iflag, IXON, *line.ixon);
    }
    if (line.ixoff) {
        turn(settings.c_iflag, IXOFF, *line.ixoff);
    }
    if (line.crtscts) {
        turn(settings.c_cflag, CRTSCTS, *line.crtscts);
    }
    if (line.stop_bits) {
        turn(settings.c_cflag, CSTOPB, *line.stop_bits == 2);
    }
    if (line.xon_char) {
        settings.c_cc[VSTART] = *line.xon_char;
    }
    if (line.xoff_char) {
        settings.c_cc[VSTOP] = *line.xoff_char;
    }
    if (line.vmin) {
        settings.c_cc[VMIN] = *line.vmin;
    }
    if (line.vtime) {
        settings.c_cc[VTIME] = *line.vtime;
    }
    if (line.speed) {
        cfsetospeed(&settings, *line.speed);
        cfsetispeed(&settings, *line.speed);
    }
    return settings;
}

std::string describe(const termios& t, const PortSpeeds& speeds) {
    char text[1024];
    std::snprintf(text, sizeof text,
                  "speed %s\n"
                  "input_speed %s\n"
                  "data_bits %d\n"
                  "parity %s\n"
                  "stop_bits %d\n"
                  "crtscts %s\n"
                  "ixon %s\n"
                  "ixoff %s\n"
                  "ixany %s\n"
                  "xon %02x\n"
                  "xoff %02x\n"
                  "vmin %u\n"
                  "vtime %u\n"
                  "echo %s\n"
                  "icanon %s\n"
                  "isig %s\n"
                  "icrnl %s\n"
                  "opost %s\n"
                  "clocal %s\n"
                  "hupcl %s\n",
                  rate_text(speeds.output).c_str(), rate_text(speeds.input).c_str(),
                  data_bits_of(t.c_cflag), parity_of(t.c_cflag), (t.c_cflag & CSTOPB) != 0 ? 2 : 1,
                  on_off(t.c_cflag, CRTSCTS), on_off(t.c_iflag, IXON), on_off(t.c_iflag, IXOFF),
                  on_off(t.c_iflag, IXANY), t.c_cc[VSTART], t.c_cc[VSTOP], t.c_cc[VMIN],
                  t.c_cc[VTIME], on_off(t.c_lflag, ECHO), on_off(t.c_lflag, ICANON),
                  on_off(t.c_lflag, ISIG), on_off(t.c_iflag, ICRNL), on_off(t.c_oflag, OPOST),
                  on_off(t.c_cflag, CLOCAL), on_off(t.c_cflag, HUPCL));
    return text;
}

} // namespace device_sim
