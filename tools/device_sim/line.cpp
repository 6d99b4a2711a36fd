#include "line.hpp"

#include <cstdio>

namespace device_sim {

namespace {

void turn(tcflag_t& word, tcflag_t bits, bool on) {
    word = on ? (word | bits) : (word & ~bits);
}

const char* on_off(tcflag_t word, tcflag_t bit) {
    return (word & bit) != 0 ? "on" : "off";
}

struct Speed {
    unsigned long baud;
    speed_t code;
};

const Speed speeds[] = {{1200, B1200},   {2400, B2400},   {4800, B4800},   {9600, B9600},
                        {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}};

unsigned long baud_of(speed_t code) {
    if (code == B0) {
        return 0;
    }
    for (const Speed& speed : speeds) {
        if (speed.code == code) {
            return speed.baud;
        }
    }
    return 1; // shown as a rate no test expects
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

} // namespace

std::optional<speed_t> speed_code(unsigned long baud) {
    for (const Speed& speed : speeds) {
        if (speed.baud == baud) {
            return speed.code;
        }
    }
    return std::nullopt;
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

std::string describe(const termios& t) {
    char text[1024];
    std::snprintf(text, sizeof text,
                  "speed %lu\n"
                  "input_speed %lu\n"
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
                  baud_of(cfgetospeed(&t)), baud_of(cfgetispeed(&t)), data_bits_of(t.c_cflag),
                  parity_of(t.c_cflag), (t.c_cflag & CSTOPB) != 0 ? 2 : 1,
                  on_off(t.c_cflag, CRTSCTS), on_off(t.c_iflag, IXON), on_off(t.c_iflag, IXOFF),
                  on_off(t.c_iflag, IXANY), t.c_cc[VSTART], t.c_cc[VSTOP], t.c_cc[VMIN],
                  t.c_cc[VTIME], on_off(t.c_lflag, ECHO), on_off(t.c_lflag, ICANON),
                  on_off(t.c_lflag, ISIG), on_off(t.c_iflag, ICRNL), on_off(t.c_oflag, OPOST),
                  on_off(t.c_cflag, CLOCAL), on_off(t.c_cflag, HUPCL));
    return text;
}

} // namespace device_sim
