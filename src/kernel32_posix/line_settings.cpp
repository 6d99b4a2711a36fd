#include "kernel32_posix/line_settings.hpp"

#include <algorithm>
#include <cstddef>
#include <span>

namespace kernel32_posix {

namespace {

// One DCB value and the termios bits that mean it. Only the `significant`
// bits are compared on load and replaced on store.
struct Choice {
    DWORD value{};
    tcflag_t bits{};
    tcflag_t significant{};
};

// A DCB member carried by flag bits of one termios word. Its choices are
// tried in order on load and cover every pattern of the bits.
struct FlagMember {
    DWORD (*get)(const DCB&) = nullptr;
    void (*put)(DCB&, DWORD) = nullptr;
    tcflag_t termios::* word{};
    std::span<const Choice> choices;
};

// A DCB member a POSIX line cannot change: it always loads as the line's
// fixed behaviour, and a store may only keep it.
struct FixedMember {
    DWORD (*get)(const DCB&);
    void (*put)(DCB&, DWORD);
    DWORD value;
};

// A DCB character carried by a termios control character.
struct CharMember {
    DWORD (*get)(const DCB&);
    void (*put)(DCB&, DWORD);
    std::size_t index;
};

struct Speed {
    DWORD baud{};
    speed_t code{};
};

#define DCB_MEMBER(m)                                                                              \
    [](const DCB& d) { return static_cast<DWORD>(d.m); },                                          \
        [](DCB& d, DWORD v) { d.m = static_cast<decltype(DCB::m)>(v); }

#define DCB_CHAR(m)                                                                                \
    [](const DCB& d) { return static_cast<DWORD>(static_cast<unsigned char>(d.m)); },              \
        [](DCB& d, DWORD v) { d.m = static_cast<char>(v); }

constexpr tcflag_t parity_bits = PARENB | PARODD | CMSPAR;

constexpr Choice byte_size[] = {
    {5, CS5, CSIZE},
    {6, CS6, CSIZE},
    {7, CS7, CSIZE},
    {8, CS8, CSIZE},
};
constexpr Choice parity[] = {
    {MARKPARITY, PARENB | PARODD | CMSPAR, parity_bits},
    {SPACEPARITY, PARENB | CMSPAR, parity_bits},
    {ODDPARITY, PARENB | PARODD, parity_bits},
    {EVENPARITY, PARENB, parity_bits},
    {NOPARITY, 0, PARENB},
};
constexpr Choice stop_bits[] = {
    {ONESTOPBIT, 0, CSTOPB},
    {TWOSTOPBITS, CSTOPB, CSTOPB},
};
constexpr Choice cts_flow[] = {{FALSE, 0, CRTSCTS}, {TRUE, CRTSCTS, CRTSCTS}};
constexpr Choice rts_control[] = {
    {RTS_CONTROL_ENABLE, 0, CRTSCTS},
    {RTS_CONTROL_HANDSHAKE, CRTSCTS, CRTSCTS},
};
constexpr Choice parity_check[] = {{FALSE, 0, INPCK}, {TRUE, INPCK, INPCK}};
constexpr Choice xon_xoff_out[] = {{FALSE, 0, IXON}, {TRUE, IXON, IXON}};
constexpr Choice xon_xoff_in[] = {{FALSE, 0, IXOFF}, {TRUE, IXOFF, IXOFF}};

constexpr FlagMember flag_members[] = {
    {DCB_MEMBER(fParity), &termios::c_iflag, parity_check},
    {DCB_MEMBER(fOutxCtsFlow), &termios::c_cflag, cts_flow},
    {DCB_MEMBER(fOutX), &termios::c_iflag, xon_xoff_out},
    {DCB_MEMBER(fInX), &termios::c_iflag, xon_xoff_in},
    {DCB_MEMBER(fRtsControl), &termios::c_cflag, rts_control},
    {DCB_MEMBER(ByteSize), &termios::c_cflag, byte_size},
    {DCB_MEMBER(Parity), &termios::c_cflag, parity},
    {DCB_MEMBER(StopBits), &termios::c_cflag, stop_bits},
};

constexpr FixedMember fixed_members[] = {
    {DCB_MEMBER(DCBlength), sizeof(DCB)},
    {DCB_MEMBER(fBinary), TRUE},
    {DCB_MEMBER(fOutxDsrFlow), FALSE},
    {DCB_MEMBER(fDtrControl), DTR_CONTROL_ENABLE},
    {DCB_MEMBER(fDsrSensitivity), FALSE},
    // Output goes on while input is held back by XOFF.
    {DCB_MEMBER(fTXContinueOnXoff), TRUE},
    {DCB_MEMBER(fErrorChar), FALSE},
    {DCB_MEMBER(fNull), FALSE},
    {DCB_MEMBER(fAbortOnError), FALSE},
    {DCB_MEMBER(fDummy2), 0},
    {DCB_MEMBER(wReserved), 0},
    // The kernel's input-queue thresholds for XON/XOFF are not settable.
    {DCB_MEMBER(XonLim), 0},
    {DCB_MEMBER(XoffLim), 0},
    {DCB_CHAR(ErrorChar), 0},
    {DCB_CHAR(EofChar), 0},
    {DCB_CHAR(EvtChar), 0},
    {DCB_MEMBER(wReserved1), 0},
};

constexpr CharMember char_members[] = {
    {DCB_CHAR(XonChar), VSTART},
    {DCB_CHAR(XoffChar), VSTOP},
};

constexpr Speed speeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

#undef DCB_MEMBER
#undef DCB_CHAR

DWORD load_flags(const FlagMember& member, const termios& settings) {
    const tcflag_t word = settings.*member.word;
    for (const Choice& choice : member.choices) {
        if ((word & choice.significant) == choice.bits) {
            return choice.value;
        }
    }
    return member.choices.back().value; // unreachable: the choices cover every pattern
}

bool store_flags(const FlagMember& member, DWORD value, termios& settings) {
    if (load_flags(member, settings) == value) {
        return true;
    }
    for (const Choice& choice : member.choices) {
        if (choice.value == value) {
            tcflag_t& word = settings.*member.word;
            word = (word & ~choice.significant) | choice.bits;
            return true;
        }
    }
    return false;
}

// 0 for a rate no DCB can name (B0, the hang-up rate, among them).
DWORD load_speed(const termios& settings) {
    const bool numbers = speeds_unread(settings);
    const speed_t found = numbers ? settings.c_ospeed : cfgetospeed(&settings);
    for (const Speed& speed : speeds) {
        if ((numbers ? speed.baud : speed.code) == found) {
            return speed.baud;
        }
    }
    return 0;
}

bool store_speed(DWORD baud, termios& settings) {
    if (load_speed(settings) == baud) {
        return true;
    }
    for (const Speed& speed : speeds) {
        if (speed.baud == baud) {
            // Both directions at the one speed a DCB has. A C library
            // before glibc 2.42 leaves CIBAUD, the input speed, as the line
            // was found, and the kernel would keep it: 0 there says "as the
            // output". Later ones encode the input speed there themselves.
            settings.c_cflag &= ~static_cast<tcflag_t>(CIBAUD);
            return cfsetospeed(&settings, speed.code) == 0 &&
                   cfsetispeed(&settings, speed.code) == 0;
        }
    }
    return false;
}

// Windows refuses equal XON and XOFF characters, flow control on or not. A
// Linux line can be found with them (`stty start undef stop undef` leaves both
// 0), and handing back what was found changes nothing: only asking for them
// is refused.
bool flow_characters_allowed(const DCB& dcb, const termios& found) {
    const auto as_found = [&](const CharMember& member) {
        return member.get(dcb) == found.c_cc[member.index];
    };
    return dcb.XonChar != dcb.XoffChar || std::ranges::all_of(char_members, as_found);
}

bool same_dcb(const DCB& a, const DCB& b) {
    for (const FixedMember& member : fixed_members) {
        if (member.get(a) != member.get(b)) {
            return false;
        }
    }
    for (const FlagMember& member : flag_members) {
        if (member.get(a) != member.get(b)) {
            return false;
        }
    }
    for (const CharMember& member : char_members) {
        if (member.get(a) != member.get(b)) {
            return false;
        }
    }
    return a.BaudRate == b.BaudRate;
}

} // namespace

bool speeds_unread(const termios& settings) {
#ifdef _HAVE_STRUCT_TERMIOS_C_OSPEED
    // CBAUDEX is the kernel's BOTHER; from glibc 2.42 on cfgetospeed()
    // returns the number itself.
    return (settings.c_cflag & CBAUD) == CBAUDEX && cfgetospeed(&settings) == CBAUDEX;
#else
    (void)settings;
    return false;
#endif
}

void load_dcb(const termios& settings, DCB& dcb) {
    for (const FixedMember& member : fixed_members) {
        member.put(dcb, member.value);
    }
    for (const FlagMember& member : flag_members) {
        member.put(dcb, load_flags(member, settings));
    }
    for (const CharMember& member : char_members) {
        member.put(dcb, settings.c_cc[member.index]);
    }
    dcb.BaudRate = load_speed(settings);
}

bool store_dcb(const DCB& dcb, termios& settings) {
    for (const FixedMember& member : fixed_members) {
        if (member.get(dcb) != member.value) {
            return false;
        }
    }
    if (!flow_characters_allowed(dcb, settings)) {
        return false;
    }
    for (const FlagMember& member : flag_members) {
        if (!store_flags(member, member.get(dcb), settings)) {
            return false;
        }
    }
    for (const CharMember& member : char_members) {
        settings.c_cc[member.index] = static_cast<cc_t>(member.get(dcb));
    }
    if (!store_speed(dcb.BaudRate, settings)) {
        return false;
    }
    // Two members on one termios bit (the CTS and RTS handshakes) can ask
    // for different things; what the store produced must read back as asked.
    DCB stored{};
    load_dcb(settings, stored);
    return same_dcb(stored, dcb);
}

} // namespace kernel32_posix
