#include "case_names.hpp"
#include "kernel32_posix/line_settings.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <random>

namespace {

using testing_support::PrintTo;

using kernel32_posix::load_dcb;
using kernel32_posix::make_binary;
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
bool same_bytes(const termios& a, const termios& b) {
    return std::memcmp(&a, &b, sizeof(termios)) == 0;
}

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
        ASSERT_TRUE(same_bytes(stored, t)) << "pattern " << i;
    }
}

struct StoreCase {
    const char* name;
    void (*change)(DCB&);
    tcflag_t termios::*word;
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
    EXPECT_TRUE(same_bytes(after, before)) << "a bit outside the member changed";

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
        EXPECT_TRUE(same_bytes(after, before)) << speed.baud;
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
    EXPECT_TRUE(same_bytes(after, before));
}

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
};

class LineRefusedTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(LineRefusedTest, StoreRefusesWhatTermiosCannotExpress) {
    const termios before = found_port();
    DCB dcb = loaded(before);
    GetParam().change(dcb);
    termios after = before;
    EXPECT_FALSE(store_dcb(dcb, after));
}

INSTANTIATE_TEST_SUITE_P(Values, LineRefusedTest, ::testing::ValuesIn(refused_cases),
                         testing_support::case_name);

TEST(LineSettingsTest, BinaryModeKeepsFramingFlowControlAndTimeOuts) {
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
