// GetCommState and SetCommState on pseudo-terminals: what they read and
// change of a line as other programs leave it, the speeds however they were
// set, and for each refused setting its cause (the writes of the settings
// seen through a wrap of tcsetattr, tcsetattr_wrap.hpp).
#include "case_names.hpp"
#include "comm_port_fixture.hpp"
#include "kernel_speeds.hpp"
#include "tcsetattr_wrap.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <ostream>
#include <pty.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// While a test watches, the writes of the line's settings (this test is
// linked with --wrap=tcsetattr): how many, the last one, and its errno.
bool watching_writes = false;
int writes_seen = 0;
termios last_written{};
int last_write_error = 0;

} // namespace

void testing_support::seen_tcsetattr(int /*fd*/, int /*actions*/, const termios& settings,
                                     int /*result*/, int error) {
    if (watching_writes) {
        ++writes_seen;
        last_written = settings;
        last_write_error = error;
    }
}

namespace {

using testing_support::ask_for_the_runs_settings;
using testing_support::CommPortTest;
using testing_support::distinctive;
using testing_support::in_binary_mode;
using testing_support::PrintTo; // NOLINT(misc-unused-using-decls): gtest finds it by ADL
using testing_support::same;

TEST_F(CommPortTest, SettingTheLineChangesOnlySpeedAndFraming) {
    set(distinctive(settings()));
    const termios found = settings();
    const HANDLE port = open_com4();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);

    DCB dcb{};
    ASSERT_TRUE(GetCommState(port, &dcb));
    EXPECT_EQ(dcb.DCBlength, sizeof(DCB));
    EXPECT_EQ(dcb.BaudRate, 19200u);
    EXPECT_EQ(dcb.StopBits, TWOSTOPBITS);
    EXPECT_EQ(dcb.fOutxCtsFlow, 1u);
    EXPECT_EQ(dcb.fRtsControl, static_cast<DWORD>(RTS_CONTROL_HANDSHAKE));
    EXPECT_EQ(dcb.fOutX, 1u);
    EXPECT_EQ(dcb.fInX, 1u);
    EXPECT_EQ(dcb.fParity, 1u);
    EXPECT_EQ(dcb.fBinary, 1u);
    EXPECT_EQ(dcb.XonChar, 0x01);
    EXPECT_EQ(dcb.XoffChar, 0x02);

    ask_for_the_runs_settings(dcb);
    ASSERT_TRUE(SetCommState(port, &dcb));

    const termios now = settings();
    // Binary transfer, set with the line...
    EXPECT_EQ(now.c_iflag, found.c_iflag & ~static_cast<tcflag_t>(ICRNL));
    EXPECT_EQ(now.c_oflag, found.c_oflag & ~static_cast<tcflag_t>(OPOST));
    EXPECT_EQ(now.c_lflag, found.c_lflag & ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN));
    // ... and the four settings; flow control and time-outs as found.
    // (Both speeds, which glibc 2.42 and later also encode in CIBAUD, are
    // checked below.)
    constexpr auto speeds = static_cast<tcflag_t>(CBAUD | CIBAUD);
    EXPECT_EQ(now.c_cflag & ~speeds, found.c_cflag & ~(speeds | static_cast<tcflag_t>(CSTOPB)));
    EXPECT_EQ(cfgetospeed(&now), B9600);
    EXPECT_EQ(cfgetispeed(&now), B9600);
    EXPECT_EQ(std::memcmp(now.c_cc, found.c_cc, sizeof now.c_cc), 0);
    EXPECT_TRUE(CloseHandle(port));
}

// The settings read describe the port in binary mode, as a caller sees it
// from the open on: applied, they change that alone, and then nothing.
TEST_F(CommPortTest, ApplyingTheSettingsReadChangesOnlyBinaryMode) {
    set(distinctive(settings()));
    const termios found = settings();
    const HANDLE port = open_com4();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    for (int time = 1; time <= 2; ++time) {
        DCB dcb{};
        ASSERT_TRUE(GetCommState(port, &dcb));
        ASSERT_TRUE(SetCommState(port, &dcb));
        EXPECT_TRUE(same(settings(), in_binary_mode(found))) << "applied " << time << " times";
    }
    EXPECT_TRUE(CloseHandle(port));
}

// Each write of the settings costs a USB adapter a request: the open writes
// none, and a port nothing was done with is left exactly as it was found.
TEST_F(CommPortTest, PortOpenedAndClosedUntouchedIsLeftAsFound) {
    set(distinctive(settings()));
    const termios found = settings();
    const HANDLE port = open_com4();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(same(settings(), found)) << "after the open";
    DCB dcb{};
    ASSERT_TRUE(GetCommState(port, &dcb));
    EXPECT_EQ(dcb.fBinary, 1u);
    EXPECT_TRUE(CloseHandle(port));
    EXPECT_TRUE(same(settings(), found)) << "after the close";
}

// As `stty start undef stop undef` leaves a line.
void flow_characters_undefined(termios& t) {
    t.c_cc[VSTART] = 0;
    t.c_cc[VSTOP] = 0;
}

TEST_F(CommPortTest, LineFoundWithUndefinedFlowCharactersTakesTheRunsSettings) {
    termios t = distinctive(settings());
    flow_characters_undefined(t);
    set(t);
    const HANDLE port = open_com4();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    DCB dcb{};
    ASSERT_TRUE(GetCommState(port, &dcb));
    EXPECT_EQ(dcb.XonChar, 0);
    EXPECT_EQ(dcb.XoffChar, 0);
    ask_for_the_runs_settings(dcb);
    EXPECT_TRUE(SetCommState(port, &dcb));
    const termios now = settings();
    EXPECT_EQ(cfgetospeed(&now), B9600);
    EXPECT_EQ(now.c_cc[VSTART], 0) << "the line keeps its characters";
    EXPECT_EQ(now.c_cc[VSTOP], 0);
    EXPECT_TRUE(CloseHandle(port));
}

// What a refused write of the settings leaves of the line.
enum class Left : std::uint8_t {
    as_found,
    in_binary_mode, // the one part of the write the port took
    partly_changed, // the port took the rest of the change
};

// Why SetCommState() refused, as the seam around tcsetattr() sees it.
constexpr const char* before_any_write = "refused before any write";
constexpr const char* not_kept = "written, not kept by the terminal";

struct RefusedSetting {
    const char* name;
    void (*change)(DCB&);
    Left left;
    const char* cause;
    void (*found)(termios&) = nullptr; // the line before the open, when not the default
};

const RefusedSetting refused_settings[] = {
    {"speed_without_termios_rate", [](DCB& d) { d.BaudRate = 14400; }, Left::as_found,
     before_any_write},
    // A pseudo-terminal carries only 8 data bits without parity. Asked for
    // them, tcsetattr() succeeds with the rest of the write (binary mode,
    // on a port found cooked, and anything else asked), and only reading
    // the settings back tells.
    {"seven_data_bits", [](DCB& d) { d.ByteSize = 7; }, Left::in_binary_mode, not_kept},
    {"even_parity", [](DCB& d) { d.Parity = EVENPARITY; }, Left::in_binary_mode, not_kept},
    {"seven_data_bits_with_xon_xoff",
     [](DCB& d) {
         d.ByteSize = 7;
         d.fInX = TRUE;
     },
     Left::partly_changed, not_kept},
    // Windows refuses equal XON and XOFF characters, flow control on or not.
    {"equal_xon_and_xoff_characters", [](DCB& d) { d.XonChar = d.XoffChar; }, Left::as_found,
     before_any_write},
    {"equal_xon_and_xoff_characters_with_xon_xoff",
     [](DCB& d) {
         d.fOutX = TRUE;
         d.fInX = TRUE;
         d.XonChar = d.XoffChar;
     },
     Left::as_found, before_any_write},
    // Equal characters that match only one of the line's, its START, are
    // not what was found.
    {"equal_characters_matching_only_the_lines_start", [](DCB& d) { d.XoffChar = d.XonChar; },
     Left::as_found, before_any_write},
    // Equal characters the line holds may be handed back, but no others.
    {"other_equal_on_a_line_found_undefined",
     [](DCB& d) {
         d.XonChar = 0x05;
         d.XoffChar = 0x05;
     },
     Left::as_found, before_any_write, flow_characters_undefined},
};

class CommPortRefusedTest : public CommPortTest,
                            public ::testing::WithParamInterface<RefusedSetting> {
  protected:
    void TearDown() override {
        watching_writes = false;
        writes_seen = 0;
        last_write_error = 0;
        CommPortTest::TearDown();
    }
    // What the seam saw of the settings' writes since it began to watch.
    std::string cause_seen() const {
        if (writes_seen == 0) {
            return before_any_write;
        }
        if (last_write_error != 0) {
            return std::string("tcsetattr: ") + std::strerror(last_write_error);
        }
        return same(settings(), last_written) ? "written and kept" : not_kept;
    }
};

// Settings the port does not take fail, each for its own cause.
TEST_P(CommPortRefusedTest, Fails) {
    if (GetParam().found != nullptr) {
        termios t = settings();
        GetParam().found(t);
        set(t);
    }
    const HANDLE port = open_com4();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    const termios before = settings();
    DCB dcb{};
    ASSERT_TRUE(GetCommState(port, &dcb));
    DCB found = dcb;
    GetParam().change(dcb);
    watching_writes = true;
    EXPECT_FALSE(SetCommState(port, &dcb));
    EXPECT_EQ(cause_seen(), GetParam().cause) << "refused for another cause";
    if (GetParam().left != Left::partly_changed) {
        const termios left =
            GetParam().left == Left::in_binary_mode ? in_binary_mode(before) : before;
        EXPECT_TRUE(same(settings(), left));
    }
    if (GetParam().cause == before_any_write) {
        // The DCB as found is taken, in one write the seam sees: it was the
        // row's change that was refused, and a write would have shown.
        writes_seen = 0;
        EXPECT_TRUE(SetCommState(port, &found)) << "the DCB as found is refused too";
        EXPECT_EQ(writes_seen, 1) << "the seam saw no single write of the DCB as found";
    }
    EXPECT_TRUE(CloseHandle(port));
}

INSTANTIATE_TEST_SUITE_P(Settings, CommPortRefusedTest, ::testing::ValuesIn(refused_settings),
                         testing_support::case_name);

TEST_F(CommPortTest, NullSettingsRecordFails) {
    const HANDLE port = open_com4();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(GetCommState(port, nullptr));
    EXPECT_FALSE(SetCommState(port, nullptr));
    EXPECT_TRUE(CloseHandle(port));
}

// How another program may have left the line's speeds: as B constants (stty,
// glibc before 2.42) or as numbers (BOTHER, as Wine 10 and glibc 2.42 set
// them), input and output alike or apart, one outside the DCB's table.
struct FoundSpeeds {
    const char* name;
    testing_support::SpeedEncoding encoding;
    unsigned input;
    unsigned output;
    DWORD read; // the DCB's BaudRate as found: 0 for a rate it cannot name
    // The input speed after the run's: 9600, but where the output was found
    // at 9600 already, when the line is kept exactly as it was (as store_dcb
    // keeps every member asked for as it reads).
    unsigned input_after = 9600;
};

using enum testing_support::SpeedEncoding;

const FoundSpeeds found_speeds[] = {
    {.name = "codes_19200", .encoding = codes, .input = 19200, .output = 19200, .read = 19200},
    {.name = "codes_input_apart", .encoding = codes, .input = 2400, .output = 19200, .read = 19200},
    {.name = "codes_9600_input_apart",
     .encoding = codes,
     .input = 4800,
     .output = 9600,
     .read = 9600,
     .input_after = 4800},
    {.name = "numbers_9600", .encoding = numbers, .input = 9600, .output = 9600, .read = 9600},
    {.name = "numbers_19200", .encoding = numbers, .input = 19200, .output = 19200, .read = 19200},
    {.name = "numbers_outside_the_table",
     .encoding = numbers,
     .input = 12345,
     .output = 12345,
     .read = 0},
    {.name = "numbers_input_apart",
     .encoding = numbers,
     .input = 4800,
     .output = 19200,
     .read = 19200},
};

class FoundSpeedsTest : public CommPortTest, public ::testing::WithParamInterface<FoundSpeeds> {};

// The speed is read as the line runs, whichever encoding set it, and the
// run's 9600 is the speed of both directions afterwards, as the kernel
// holds them.
TEST_P(FoundSpeedsTest, ReadAsFoundAndSetBothWays) {
    const FoundSpeeds& found = GetParam();
    if (!testing_support::set_kernel_speeds(port_, found.input, found.output, found.encoding)) {
        // Only an emulator (qemu-user before 10) may lack TCSETS2.
        ASSERT_TRUE(TESTS_UNDER_EMULATOR) << "TCSETS2: " << std::strerror(errno);
        GTEST_SKIP() << "this emulator has no TCSETS2: " << std::strerror(errno);
    }
    testing_support::KernelSpeeds before{};
    ASSERT_TRUE(testing_support::kernel_speeds(port_, before)) << std::strerror(errno);
    if (before.output != found.output || before.input != found.input) {
        GTEST_SKIP() << "the terminal does not keep " << found.input << " in and " << found.output
                     << " out here";
    }
    const HANDLE port = open_com4();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    DCB dcb{};
    ASSERT_TRUE(GetCommState(port, &dcb));
    EXPECT_EQ(dcb.BaudRate, found.read);
    ask_for_the_runs_settings(dcb);
    ASSERT_TRUE(SetCommState(port, &dcb));
    testing_support::KernelSpeeds after{};
    ASSERT_TRUE(testing_support::kernel_speeds(port_, after));
    EXPECT_EQ(after.output, 9600u);
    EXPECT_EQ(after.input, found.input_after);
    DCB back{};
    ASSERT_TRUE(GetCommState(port, &back));
    EXPECT_EQ(back.BaudRate, 9600u);
    EXPECT_TRUE(CloseHandle(port));
}

INSTANTIATE_TEST_SUITE_P(Lines, FoundSpeedsTest, ::testing::ValuesIn(found_speeds),
                         testing_support::case_name);

// Every rate the header names.
const DWORD speeds[] = {50,      75,      110,     134,     150,     200,    300,     600,
                        1200,    1800,    2400,    4800,    9600,    19200,  38400,   57600,
                        115200,  230400,  460800,  500000,  576000,  921600, 1000000, 1152000,
                        1500000, 2000000, 2500000, 3000000, 3500000, 4000000};

TEST_F(CommPortTest, EverySpeedRoundTrips) {
    const HANDLE port = open_com4();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    // qemu-user (7.2) keeps no terminal speed above 460800: it reads them
    // back as 0. Under emulation those are left for a real kernel.
    constexpr DWORD emulator_top_speed = 460800;
    bool left_out = false;
    for (const DWORD speed : speeds) {
        if (TESTS_UNDER_EMULATOR && speed > emulator_top_speed) {
            left_out = true;
            continue;
        }
        DCB dcb{};
        ASSERT_TRUE(GetCommState(port, &dcb));
        dcb.BaudRate = speed;
        EXPECT_TRUE(SetCommState(port, &dcb)) << speed;
        DCB back{};
        ASSERT_TRUE(GetCommState(port, &back));
        EXPECT_EQ(back.BaudRate, speed);
        EXPECT_EQ(std::memcmp(&back, &dcb, sizeof dcb), 0) << speed << ": only the speed changed";
    }
    EXPECT_TRUE(CloseHandle(port));
    if (left_out) {
        GTEST_SKIP() << "speeds above " << emulator_top_speed
                     << " left out: qemu-user does not keep them on a terminal";
    }
}

} // namespace
