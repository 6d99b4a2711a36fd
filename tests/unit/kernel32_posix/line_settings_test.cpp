#include "case_names.hpp"
#include "kernel32_posix/line_settings.hpp"
#include "termios_fields.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <random>

namespace {

using testing_support::PrintTo; // NOLINT(misc-unused-using-decls): gtest finds it by ADL

using kernel32_posix::load_dcb;
using kernel32_posix::store_dcb;

// A port as another program might leave it: 19200 baud, 8N1, receiver on,
// modem lines ignored, XON/XOFF characters at their usual places.
termios found_port() {
    termios t{};
    t.c_cflag = CS8 | CREAD | CLOCAL | HUPCL;
    t.c_iflag = IGNBRK | IXANY;
    t.c_oflag = OPOST | ONLCR;
    t.c_lflag = ECHO | ICANON;
    for (std::size_t i = 0; i < NCCS; ++i) {
        t.c_cc[i] = static_cast<cc_t>(0x40 + i);
    }
    t.c_cc[VSTART] = 0x11;
    t.c_cc[VSTOP] = 0x13;
    cfsetospeed(&t, B19200);
    cfsetispeed(&t, B19200);
    return t;
}

DCB loaded(const termios& t) {
    DCB dcb{};
    load_dcb(t, dcb);
    return dcb;
}

bool same_bytes(const DCB& a, const DCB& b) {
    return std::memcmp(&a, &b, sizeof(DCB)) == 0;
}
using testing_support::same_fields;

TEST(LineSettingsTest, LoadDescribesThePort) {
    termios t = found_port();
    t.c_cflag |= CRTSCTS | CSTOPB | CS7;
    t.c_iflag |= IXON | IXOFF | INPCK;
    t.c_cc[VSTART] = 0x05;
    t.c_cc[VSTOP] = 0xF6;

    DCB expected{};
    expected.DCBlength = sizeof(DCB);
    expected.BaudRate = 19200;
    expected.fBinary = TRUE;
    expected.fParity = TRUE;
    expected.fOutxCtsFlow = TRUE;
    expected.fDtrControl = DTR_CONTROL_ENABLE;
    expected.fTXContinueOnXoff = TRUE;
    expected.fOutX = TRUE;
    expected.fInX = TRUE;
    expected.fRtsControl = RTS_CONTROL_HANDSHAKE;
    expected.ByteSize = 8; // CS7 | CS8 is CS8
    expected.Parity = NOPARITY;
    expected.StopBits = TWOSTOPBITS;
    expected.XonChar = 0x05;
    expected.XoffChar = static_cast<char>(0xF6);
    EXPECT_TRUE(same_bytes(loaded(t), expected));
}

struct ParityCase {
    tcflag_t bits;
    BYTE parity;
};

const ParityCase parity_cases[] = {
    {0, NOPARITY},
    {PARODD, NOPARITY},
    {CMSPAR, NOPARITY},
    {PARODD | CMSPAR, NOPARITY},
    {PARENB, EVENPARITY},
    {PARENB | PARODD, ODDPARITY},
    {PARENB | CMSPAR, SPACEPARITY},
    {PARENB | PARODD | CMSPAR, MARKPARITY},
};

TEST(LineSettingsTest, LoadNamesEveryParityPattern) {
    for (const ParityCase& c : parity_cases) {
        termios t = found_port();
        t.c_cflag |= c.bits;
        EXPECT_EQ(loaded(t).Parity, c.parity) << "cflag parity bits " << std::hex << c.bits;
    }
}

TEST(LineSettingsTest, StoringWhatWasLoadedChangesNothing) {
    // Odd but possible patterns too: parity kinds without parity enabled,
    // split input and output speeds, speeds no DCB can name.
    // NOLINTNEXTLINE(cert-msc32-c,cert-msc51-cpp): the same patterns on every run
    std::mt19937 random(20261222);
    for (int i = 0; i < 2000; ++i) {
        termios t{};
        t.c_iflag = random();
        t.c_oflag = random();
        t.c_cflag = random();
        t.c_lflag = random();
        for (cc_t& c : t.c_cc) {
            c = static_cast<cc_t>(random());
        }
        termios stored = t;
        ASSERT_TRUE(store_dcb(loaded(t), stored)) << "pattern " << i;
        ASSERT_TRUE(same_fields(stored, t)) << "pattern " << i;
    }
}

struct StoreCase {
    const char* name;
    void (*change)(DCB&);
    tcflag_t termios::* word;
    tcflag_t mask;
    tcflag_t bits;
};

const StoreCase store_cases[] = {
    {"five_data_bits", [](DCB& d) { d.ByteSize = 5; }, &termios::c_cflag, CSIZE, CS5},
    {"six_data_bits", [](DCB& d) { d.ByteSize = 6; }, &termios::c_cflag, CSIZE, CS6},
    {"seven_data_bits", [](DCB& d) { d.ByteSize = 7; }, &termios::c_cflag, CSIZE, CS7},
    {"odd_parity", [](DCB& d) { d.Parity = ODDPARITY; }, &termios::c_cflag,
     PARENB | PARODD | CMSPAR, PARENB | PARODD},
    {"even_parity", [](DCB& d) { d.Parity = EVENPARITY; }, &termios::c_cflag,
     PARENB | PARODD | CMSPAR, PARENB},
    {"mark_parity", [](DCB& d) { d.Parity = MARKPARITY; }, &termios::c_cflag,
     PARENB | PARODD | CMSPAR, PARENB | PARODD | CMSPAR},
    {"space_parity", [](DCB& d) { d.Parity = SPACEPARITY; }, &termios::c_cflag,
     PARENB | PARODD | CMSPAR, PARENB | CMSPAR},
    {"two_stop_bits", [](DCB& d) { d.StopBits = TWOSTOPBITS; }, &termios::c_cflag, CSTOPB, CSTOPB},
    {"cts_rts_handshake",
     [](DCB& d) {
         d.fOutxCtsFlow = TRUE;
         d.fRtsControl = RTS_CONTROL_HANDSHAKE;
     },
     &termios::c_cflag, CRTSCTS, CRTSCTS},
    {"xon_xoff_out", [](DCB& d) { d.fOutX = TRUE; }, &termios::c_iflag, IXON, IXON},
    {"xon_xoff_in", [](DCB& d) { d.fInX = TRUE; }, &termios::c_iflag, IXOFF, IXOFF},
    {"parity_check", [](DCB& d) { d.fParity = TRUE; }, &termios::c_iflag, INPCK, INPCK},
};

class LineStoreTest : public ::testing::TestWithParam<StoreCase> {};

TEST_P(LineStoreTest, ChangesOnlyTheBitsOfTheMember) {
    const StoreCase& c = GetParam();
    const termios before = found_port();
    DCB dcb = loaded(before);
    c.change(dcb);

    termios after = before;
    ASSERT_TRUE(store_dcb(dcb, after));
    EXPECT_EQ(after.*c.word & c.mask, c.bits);
    after.*c.word = (after.*c.word & ~c.mask) | (before.*c.word & c.mask);
    EXPECT_TRUE(same_fields(after, before)) << "a bit outside the member changed";

    termios stored = before;
    ASSERT_TRUE(store_dcb(dcb, stored));
    EXPECT_TRUE(same_bytes(loaded(stored), dcb)) << "the stored settings must load as asked";
}

INSTANTIATE_TEST_SUITE_P(Members, LineStoreTest, ::testing::ValuesIn(store_cases),
                         testing_support::case_name);

TEST(LineSettingsTest, StoreSetsBothSpeedsAndNothingElse) {
    const struct {
        DWORD baud;
        speed_t code;
    } speeds[] = {{50, B50}, {9600, B9600}, {115200, B115200}, {4000000, B4000000}};
    for (const auto& speed : speeds) {
        const termios before = found_port();
        DCB dcb = loaded(before);
        dcb.BaudRate = speed.baud;
        termios after = before;
        ASSERT_TRUE(store_dcb(dcb, after)) << speed.baud;
        EXPECT_EQ(cfgetospeed(&after), speed.code) << speed.baud;
        EXPECT_EQ(cfgetispeed(&after), speed.code) << speed.baud;
        cfsetospeed(&after, B19200);
        cfsetispeed(&after, B19200);
        EXPECT_TRUE(same_fields(after, before)) << speed.baud;
    }
}

TEST(LineSettingsTest, StoreCarriesTheXonXoffCharacters) {
    const termios before = found_port();
    DCB dcb = loaded(before);
    dcb.XonChar = 0x01;
    dcb.XoffChar = static_cast<char>(0xFE);
    termios after = before;
    ASSERT_TRUE(store_dcb(dcb, after));
    EXPECT_EQ(after.c_cc[VSTART], 0x01);
    EXPECT_EQ(after.c_cc[VSTOP], 0xFE);
    after.c_cc[VSTART] = before.c_cc[VSTART];
    after.c_cc[VSTOP] = before.c_cc[VSTOP];
    EXPECT_TRUE(same_fields(after, before));
}

// Windows refuses equal XON and XOFF characters; a Linux line can be found
// with them (`stty start undef stop undef` leaves both 0), and handing them
// back must not be refused.
struct FlowCharactersCase {
    const char* name;
    cc_t found_start;
    cc_t found_stop;
    unsigned char xon;
    unsigned char xoff;
    bool taken;
};

const FlowCharactersCase flow_character_cases[] = {
    {"undefined_as_found", 0, 0, 0, 0, true},
    {"equal_as_found", 0x11, 0x11, 0x11, 0x11, true},
    {"undefined_made_distinct", 0, 0, 0x11, 0x13, true},
    {"other_equal_on_a_line_found_undefined", 0, 0, 0x05, 0x05, false},
    {"xon_moved_onto_an_equal_xoff", 0x05, 0x05, 0x13, 0x05, true},
    {"equal_asked_of_distinct", 0x11, 0x13, 0x13, 0x13, false},
    {"undefined_asked_of_distinct", 0x11, 0x13, 0, 0, false},
};

class FlowCharactersTest : public ::testing::TestWithParam<FlowCharactersCase> {};

// Equal characters are taken only as found.
TEST_P(FlowCharactersTest, OnlyAsFound) {
    const FlowCharactersCase& c = GetParam();
    termios found = found_port();
    found.c_cc[VSTART] = c.found_start;
    found.c_cc[VSTOP] = c.found_stop;
    DCB dcb = loaded(found);
    dcb.XonChar = static_cast<char>(c.xon);
    dcb.XoffChar = static_cast<char>(c.xoff);
    // What the run changes besides, which must not matter.
    dcb.BaudRate = 9600;
    termios stored = found;
    ASSERT_EQ(store_dcb(dcb, stored), c.taken);
    if (c.taken) {
        EXPECT_EQ(stored.c_cc[VSTART], c.xon);
        EXPECT_EQ(stored.c_cc[VSTOP], c.xoff);
    }
}

INSTANTIATE_TEST_SUITE_P(Characters, FlowCharactersTest, ::testing::ValuesIn(flow_character_cases),
                         testing_support::case_name);

struct RefusedCase {
    const char* name;
    void (*change)(DCB&);
};

const RefusedCase refused_cases[] = {
    {"speed_without_termios_rate", [](DCB& d) { d.BaudRate = 14400; }},
    {"speed_zero", [](DCB& d) { d.BaudRate = 0; }},
    {"four_data_bits", [](DCB& d) { d.ByteSize = 4; }},
    {"nine_data_bits", [](DCB& d) { d.ByteSize = 9; }},
    {"one_and_a_half_stop_bits", [](DCB& d) { d.StopBits = ONE5STOPBITS; }},
    {"unknown_parity", [](DCB& d) { d.Parity = 5; }},
    {"cts_without_rts_handshake", [](DCB& d) { d.fOutxCtsFlow = TRUE; }},
    {"rts_handshake_without_cts", [](DCB& d) { d.fRtsControl = RTS_CONTROL_HANDSHAKE; }},
    {"rts_toggle", [](DCB& d) { d.fRtsControl = RTS_CONTROL_TOGGLE; }},
    {"rts_dropped", [](DCB& d) { d.fRtsControl = RTS_CONTROL_DISABLE; }},
    {"dtr_dropped", [](DCB& d) { d.fDtrControl = DTR_CONTROL_DISABLE; }},
    {"dsr_handshake", [](DCB& d) { d.fOutxDsrFlow = TRUE; }},
    {"dsr_sensitivity", [](DCB& d) { d.fDsrSensitivity = TRUE; }},
    {"text_mode", [](DCB& d) { d.fBinary = FALSE; }},
    {"output_stops_on_xoff", [](DCB& d) { d.fTXContinueOnXoff = FALSE; }},
    {"error_replacement", [](DCB& d) { d.fErrorChar = TRUE; }},
    {"null_stripping", [](DCB& d) { d.fNull = TRUE; }},
    {"abort_on_error", [](DCB& d) { d.fAbortOnError = TRUE; }},
    {"xon_limit", [](DCB& d) { d.XonLim = 2048; }},
    {"eof_char", [](DCB& d) { d.EofChar = 0x1A; }},
    {"wrong_length", [](DCB& d) { d.DCBlength = 0; }},
    {"equal_xon_and_xoff_characters", [](DCB& d) { d.XonChar = d.XoffChar; }},
};

class LineRefusedTest : public ::testing::TestWithParam<RefusedCase> {};

// The store refuses what termios cannot express.
TEST_P(LineRefusedTest, Refused) {
    const termios before = found_port();
    DCB dcb = loaded(before);
    GetParam().change(dcb);
    termios after = before;
    EXPECT_FALSE(store_dcb(dcb, after));
}

INSTANTIATE_TEST_SUITE_P(Values, LineRefusedTest, ::testing::ValuesIn(refused_cases),
                         testing_support::case_name);

} // namespace
