// The simulated device's parts: its command line, and the line between two
// UARTs that it plays.
#include "case_names.hpp"
#include "kernel_speeds.hpp"
#include "line.hpp"
#include "options.hpp"
#include "wire.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <ostream>
#include <pty.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using device_sim::CommandLine;
using device_sim::LineSettings;
using testing_support::PrintTo; // NOLINT(misc-unused-using-decls): gtest finds it by ADL

CommandLine read(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "serial-device-sim");
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    return device_sim::read_command_line(static_cast<int>(arguments.size()), argv.data());
}

struct MistakeCase {
    const char* name;
    std::vector<std::string> arguments;
    std::string message;
};

const MistakeCase mistakes[] = {
    {"no_folder", {}, "--folder is required"},
    {"empty_folder", {"--folder="}, "--folder: '' is not a folder"},
    {"name_with_slash", {"--folder", ".", "--name", "a/b"}, "--name: a/b is not a name without /"},
    {"vmin_too_big", {"--folder", ".", "--port-vmin", "300"}, "--port-vmin: 300 is not in 0..255"},
    {"vtime_negative",
     {"--folder", ".", "--port-vtime", "-1"},
     "--port-vtime: -1 is not in 0..255"},
    {"vmin_with_sign", {"--folder", ".", "--port-vmin", "+5"}, "--port-vmin: +5 is not in 0..255"},
    {"vmin_missing", {"--folder", ".", "--port-vmin"}, "--port-vmin needs a value (in 0..255)"},
    {"pieces_not_numbers",
     {"--folder", ".", "--pieces", "a,b"},
     "--pieces: a,b is not sizes in 1..1048576, such as 2,4"},
    {"pieces_zero",
     {"--folder", ".", "--pieces", "2,0"},
     "--pieces: 2,0 is not sizes in 1..1048576, such as 2,4"},
    {"pieces_trailing_comma",
     {"--folder", ".", "--pieces", "2,"},
     "--pieces: 2, is not sizes in 1..1048576, such as 2,4"},
    {"pause_too_long",
     {"--folder", ".", "--pause", "600001"},
     "--pause: 600001 is not in 0..600000"},
    {"give_up_too_long",
     {"--folder", ".", "--give-up-after", "86401"},
     "--give-up-after: 86401 is not in 0..86400"},
    {"stop_bits_3",
     {"--folder", ".", "--port-stop-bits", "3"},
     "--port-stop-bits: 3 is not 1 or 2"},
    {"switch_yes", {"--folder", ".", "--port-ixon", "yes"}, "--port-ixon: yes is not on or off"},
    {"reply_odd_digits",
     {"--folder", ".", "--reply", "303"},
     "--reply: 303 is not bytes in hex, such as \"30 31 32\""},
    {"reply_not_hex",
     {"--folder", ".", "--reply", "3g"},
     "--reply: 3g is not bytes in hex, such as \"30 31 32\""},
    {"reply_text_empty",
     {"--folder", ".", "--reply-text", ""},
     "--reply-text: '' is not one byte or more"},
    {"xon_two_bytes",
     {"--folder", ".", "--port-xon", "1112"},
     "--port-xon: 1112 is not one byte in hex, such as 11"},
    {"speed_not_a_rate",
     {"--folder", ".", "--port-speed", "9601"},
     "--port-speed: 9601 is not one of 50, 75, 110, 134, 150, 200, 300, 600, 1200, 1800, 2400, "
     "4800, "
     "9600, 19200, 38400, 57600, 115200, 230400, 460800, 500000, 576000, 921600, 1000000, "
     "1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000"},
    {"device_speed_zero",
     {"--folder", ".", "--device-speed", "0"},
     "--device-speed: 0 is not one of 50, 75, 110, 134, 150, 200, 300, 600, 1200, 1800, 2400, "
     "4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 500000, 576000, 921600, 1000000, "
     "1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000"},
    {"framing_9_bits",
     {"--folder", ".", "--device-framing", "9N1"},
     "--device-framing: 9N1 is not 5-8 data bits, parity N, E, O, M or S and 1 or 2 stop bits, "
     "such as 8N1 or 7E2"},
    {"framing_lower_case",
     {"--folder", ".", "--device-framing", "8n1"},
     "--device-framing: 8n1 is not 5-8 data bits, parity N, E, O, M or S and 1 or 2 stop bits, "
     "such as 8N1 or 7E2"},
    {"unknown_long", {"--folder", ".", "--colour"}, "unknown option --colour"},
    {"unknown_long_with_value", {"--folder", ".", "--colour=red"}, "unknown option --colour"},
    {"unknown_short", {"-v"}, "unknown option -v"},
    {"ambiguous",
     {"--folder", ".", "--re", "x"},
     "--re is ambiguous: --reply, --reply-text, --record"},
    {"switch_with_value", {"--folder", ".", "--verbose=1"}, "--verbose takes no value"},
    {"stray_argument", {"--folder", ".", "extra"}, "unexpected argument: extra"},
    {"silent_and_reply",
     {"--folder", ".", "--reply", "41", "--silent"},
     "--silent cannot be combined with --reply"},
    {"silent_and_reply_text",
     {"--folder", ".", "--silent", "--reply-text", "x"},
     "--silent cannot be combined with --reply-text"},
    {"reply_and_reply_text",
     {"--folder", ".", "--reply-text", "x", "--reply", "41"},
     "--reply cannot be combined with --reply-text"},
    {"stale_and_cooked",
     {"--folder", ".", "--stale", "41", "--port-cooked"},
     "--stale cannot be combined with --port-cooked"},
    {"port_setting_under_its_earlier_name",
     {"--folder", ".", "--speed", "19200"},
     "--speed is now --port-speed"},
    {"earlier_name_with_value", {"--folder", ".", "--vmin=0"}, "--vmin is now --port-vmin"},
    {"answering_every_query_was_an_option",
     {"--folder", ".", "--keep-running"},
     "--keep-running is the default now (see --answer-once)"},
};

class MistakeTest : public ::testing::TestWithParam<MistakeCase> {};

// One line, naming the option, the value and what is allowed.
TEST_P(MistakeTest, OneLine) {
    const MistakeCase& c = GetParam();
    const CommandLine line = read(c.arguments);
    EXPECT_EQ(line.action, CommandLine::Action::mistake);
    EXPECT_EQ(line.mistake, c.message);
}

INSTANTIATE_TEST_SUITE_P(CommandLines, MistakeTest, ::testing::ValuesIn(mistakes),
                         testing_support::case_name);

TEST(CommandLineTest, DefaultsAreADeviceThatAnswersUntilStopped) {
    const CommandLine line = read({"--folder", "/tmp/x"});
    ASSERT_EQ(line.action, CommandLine::Action::run);
    const auto& s = line.scenario;
    EXPECT_EQ(s.folder, "/tmp/x");
    EXPECT_EQ(s.name, "ttyS3");
    EXPECT_EQ(s.reply, "HELLO!");
    EXPECT_EQ(s.give_up_seconds, 0U);
    EXPECT_EQ(s.device_line, (LineSettings{9600, 8, 'N', 1}));
    EXPECT_FALSE(s.line_rate);
    EXPECT_FALSE(s.answer_once);
    EXPECT_TRUE(s.pieces.empty());
    EXPECT_FALSE(s.hang_up_after.has_value());
    EXPECT_FALSE(s.line.speed.has_value());
}

TEST(CommandLineTest, EveryValueReachesTheScenario) {
    // Options in any order, abbreviated where unambiguous, values after '='
    // or as the next argument.
    const CommandLine line = read({"--device-framing",
                                   "7E2",
                                   "--folder=/f",
                                   "--device-speed",
                                   "19200",
                                   "--reply",
                                   "30,31 32",
                                   "--pieces",
                                   "1,2",
                                   "--pause",
                                   "15",
                                   "--hang-up-after",
                                   "0",
                                   "--give-up-after=0",
                                   "--line-rate",
                                   "--answer-o",
                                   "--port-vmin",
                                   "0",
                                   "--port-vtime",
                                   "255",
                                   "--port-ixon",
                                   "on",
                                   "--port-ixoff",
                                   "off",
                                   "--port-xon",
                                   "05",
                                   "--port-speed",
                                   "115200",
                                   "--port-stop-bits",
                                   "2",
                                   "--record",
                                   "r",
                                   "--name",
                                   "COM4"});
    ASSERT_EQ(line.action, CommandLine::Action::run) << line.mistake;
    const auto& s = line.scenario;
    EXPECT_EQ(s.folder, "/f");
    EXPECT_EQ(s.name, "COM4");
    EXPECT_EQ(s.reply, "012");
    EXPECT_EQ(s.pieces, (std::vector<std::size_t>{1, 2}));
    EXPECT_EQ(s.pause_ms, 15);
    EXPECT_EQ(s.hang_up_after, std::optional<std::size_t>(0));
    EXPECT_EQ(s.give_up_seconds, 0U);
    EXPECT_EQ(s.device_line, (LineSettings{19200, 7, 'E', 2}));
    EXPECT_TRUE(s.line_rate);
    EXPECT_TRUE(s.answer_once);
    EXPECT_EQ(s.line.vmin, std::optional<cc_t>(0));
    EXPECT_EQ(s.line.vtime, std::optional<cc_t>(255));
    EXPECT_EQ(s.line.ixon, std::optional<bool>(true));
    EXPECT_EQ(s.line.ixoff, std::optional<bool>(false));
    EXPECT_EQ(s.line.xon_char, std::optional<cc_t>(5));
    EXPECT_EQ(s.line.speed, std::optional<speed_t>(B115200));
    EXPECT_EQ(s.line.stop_bits, std::optional<int>(2));
    EXPECT_EQ(s.record, "r");
}

TEST(CommandLineTest, SilentMeansNoReply) {
    const CommandLine line = read({"--folder", ".", "--silent"});
    ASSERT_EQ(line.action, CommandLine::Action::run);
    EXPECT_EQ(line.scenario.reply, "");
}

TEST(CommandLineTest, HelpAndVersionWinOverWhatFollows) {
    EXPECT_EQ(read({"--help", "--bogus"}).action, CommandLine::Action::help);
    EXPECT_EQ(read({"-h", "--bogus"}).action, CommandLine::Action::help);
    EXPECT_EQ(read({"--version"}).action, CommandLine::Action::version);
    EXPECT_EQ(read({"-V", "--bogus"}).action, CommandLine::Action::version);
}

TEST(CommandLineTest, HelpNamesEveryOptionAndTheDefaults) {
    const std::string help = device_sim::usage();
    for (const char* text :
         {"--folder DIR", "--reply HEX", "(default HELLO!, 48 45 4c 4c 4f 21)", "--silent",
          "--give-up-after S", "(default 0:", "never, it runs until stopped)",
          "--device-speed BAUD", "(default 9600)", "--device-framing DPS", "(default 8N1)",
          "--line-rate", "--port-vmin N", "--port-speed BAUD", "--answer-once", "--help",
          "--version",
          "Earlier names of options (--speed, --vmin, ...) are refused with the new one."}) {
        EXPECT_NE(help.find(text), std::string::npos) << text;
    }
    EXPECT_EQ(help.find("is now"), std::string::npos) << "a line for each renamed option";
    std::size_t start = 0;
    while (start < help.size()) {
        const std::size_t end = help.find('\n', start);
        EXPECT_LE(end - start, 80U) << help.substr(start, end - start);
        start = end + 1;
    }
}

// The line.

const LineSettings at_9600_8n1{9600, 8, 'N', 1};

struct WireCase {
    const char* name;
    LineSettings sender;
    LineSettings receiver;
    std::string sent;
    std::string heard;
};

// Worked by hand from the bit patterns: 0x3F is start 0, data 1111 1100
// (least significant bit first), stop 1.
const WireCase wire_cases[] = {
    {"same_settings", at_9600_8n1, at_9600_8n1, "HELLO!", "HELLO!"},
    {"two_stop_bits_heard_by_one", {9600, 8, 'N', 2}, at_9600_8n1, "HELLO!", "HELLO!"},
    {"one_stop_bit_heard_by_two", at_9600_8n1, {9600, 8, 'N', 2}, "?", "?"},
    // Each bit lasts two of the receiver's: it hears 0111 1111, then a
    // second start in the 0 bits at the end.
    {"sent_at_half_the_speed", at_9600_8n1, {19200, 8, 'N', 1}, "?", "\xfe\xf8"},
    // The receiver's first sample of the start bit finds it already over; the
    // next falling edge is data bit 6, after which the line stays high.
    {"sent_at_twice_the_speed", {19200, 8, 'N', 1}, at_9600_8n1, "?", "\xff"},
    // 7E1 is 10 bits long like 8N1: the parity bit is heard as bit 7.
    {"seven_bits_even_parity_heard_as_eight",
     {9600, 7, 'E', 1},
     at_9600_8n1,
     "HELLO!",
     "\x48\xc5\xcc\xcc\xcf\x21"},
    {"odd_parity_heard_as_eight", {9600, 7, 'O', 1}, at_9600_8n1, "HE", "\xc8\x45"},
    {"mark_parity_heard_as_eight", {9600, 7, 'M', 1}, at_9600_8n1, "H", "\xc8"},
    {"eight_bits_heard_as_seven", at_9600_8n1, {9600, 7, 'E', 1}, "?\xbf", "??"},
    {"nothing_sent", at_9600_8n1, {19200, 8, 'N', 1}, "", ""},
};

class WireTest : public ::testing::TestWithParam<WireCase> {};

// The receiver hears what its UART would.
TEST_P(WireTest, AsAUartHears) {
    const WireCase& c = GetParam();
    EXPECT_EQ(device_sim::heard_through(c.sent, c.sender, c.receiver), c.heard);
}

INSTANTIATE_TEST_SUITE_P(Lines, WireTest, ::testing::ValuesIn(wire_cases),
                         testing_support::case_name);

TEST(WireTest, EveryByteCrossesAMatchedLine) {
    for (const LineSettings line : {at_9600_8n1, LineSettings{115200, 8, 'E', 2}}) {
        std::string all;
        for (int byte = 0; byte < 256; ++byte) {
            all += static_cast<char>(byte);
        }
        EXPECT_EQ(device_sim::heard_through(all, line, line), all);
    }
}

TEST(WireTest, CharacterTimeCountsEveryBit) {
    using std::chrono::nanoseconds;
    EXPECT_EQ(device_sim::character_time(at_9600_8n1), nanoseconds(1'041'666));
    EXPECT_EQ(device_sim::character_time({9600, 7, 'E', 2}), nanoseconds(1'145'833));
    EXPECT_EQ(device_sim::character_time({115200, 8, 'N', 1}), nanoseconds(86'805));
}

// The speeds the device reads from its port, whichever call the program set
// them with: tcsetattr() and a B-code, or TCSETS2 and BOTHER, as Wine does.

struct SpeedCase {
    const char* name;
    bool termios2;        // else tcsetattr() with the B-codes of the rates
    unsigned long output; // for tcsetattr(), each a rate in the table or 0
    unsigned long input;  // 0: none of its own
    std::string record;   // the record's speed lines
    std::optional<unsigned long> sends;
    std::optional<unsigned long> hears;
};

const SpeedCase speed_cases[] = {
    {"b_codes", false, 9600, 9600, "speed 9600\ninput_speed 9600\n", 9600, 9600},
    {"b_code_hang_up", false, 0, 0, "speed 0\ninput_speed 0\n", std::nullopt, std::nullopt},
    {"bother_both_as_wine_sets", true, 9600, 9600, "speed 9600\ninput_speed 9600\n", 9600, 9600},
    {"bother_input_of_its_own", true, 9600, 19200, "speed 9600\ninput_speed 19200\n", 9600, 19200},
    {"bother_output_only", true, 4000000, 0, "speed 4000000\ninput_speed 4000000\n", 4000000,
     4000000},
    {"bother_rate_not_offered", true, 9601, 9601, "speed unknown\ninput_speed unknown\n",
     std::nullopt, std::nullopt},
};

class PortSpeedTest : public ::testing::TestWithParam<SpeedCase> {
  protected:
    void SetUp() override { open_fresh(); }
    void TearDown() override { close_port(); }

    // A fresh pseudo-terminal: one a TCSETS2 left at BOTHER keeps its input
    // rate through a later tcsetattr(), whose B-codes leave CIBAUD alone.
    void open_fresh() {
        close_port();
        ASSERT_EQ(openpty(&device_, &port_, nullptr, nullptr, nullptr), 0) << std::strerror(errno);
    }
    void close_port() {
        if (port_ >= 0) {
            close(port_);
            close(device_);
        }
        port_ = device_ = -1;
    }

    // `port_` at `output` and `input` as `termios2` says; skips where the
    // emulator this runs under has no TCSETS2.
    void set(bool termios2, unsigned long output, unsigned long input) const {
        if (termios2) {
            if (!testing_support::set_kernel_speeds(port_, static_cast<unsigned>(input),
                                                    static_cast<unsigned>(output),
                                                    testing_support::SpeedEncoding::numbers)) {
                ASSERT_TRUE(TESTS_UNDER_EMULATOR) << "TCSETS2: " << std::strerror(errno);
                GTEST_SKIP() << "this emulator has no TCSETS2: " << std::strerror(errno);
            }
            return;
        }
        const std::optional<speed_t> output_code =
            output == 0 ? std::optional<speed_t>(B0) : device_sim::speed_code(output);
        const std::optional<speed_t> input_code =
            input == 0 ? std::optional<speed_t>(B0) : device_sim::speed_code(input);
        if (!output_code.has_value() || !input_code.has_value()) {
            ADD_FAILURE() << output << " or " << input << " has no B code";
            return;
        }
        termios t{};
        ASSERT_EQ(tcgetattr(port_, &t), 0);
        ASSERT_EQ(cfsetospeed(&t, *output_code), 0);
        ASSERT_EQ(cfsetispeed(&t, *input_code), 0);
        ASSERT_EQ(tcsetattr(port_, TCSANOW, &t), 0);
    }

    termios settings() const {
        termios t{};
        EXPECT_EQ(tcgetattr(port_, &t), 0);
        return t;
    }

    int device_ = -1;
    int port_ = -1;
};

std::optional<unsigned long> rate(const std::optional<LineSettings>& line) {
    return line ? std::optional<unsigned long>(line->baud) : std::nullopt;
}

TEST_P(PortSpeedTest, RecordedAndHeardAtTheRateSet) {
    const SpeedCase& c = GetParam();
    set(c.termios2, c.output, c.input);
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    const termios t = settings();
    const auto speeds = device_sim::speeds_of(port_, t);
    EXPECT_EQ(device_sim::describe(t, speeds).substr(0, c.record.size()), c.record);
    EXPECT_EQ(rate(device_sim::sending_line(t, speeds)), c.sends);
    EXPECT_EQ(rate(device_sim::hearing_line(t, speeds)), c.hears);
}

INSTANTIATE_TEST_SUITE_P(Encodings, PortSpeedTest, ::testing::ValuesIn(speed_cases),
                         testing_support::case_name);

// Every rate the simulator offers, set either way, is the rate it hears at.
TEST_F(PortSpeedTest, EveryRateOfferedReadsBackFromEitherEncoding) {
    std::istringstream rates(device_sim::rates_offered());
    std::string text;
    int rates_tried = 0;
    while (std::getline(rates, text, ',')) {
        const unsigned long baud = std::stoul(text);
        for (const bool termios2 : {false, true}) {
            open_fresh();
            set(termios2, baud, baud);
            if (IsSkipped() || HasFatalFailure()) {
                return;
            }
            const termios t = settings();
            const auto speeds = device_sim::speeds_of(port_, t);
            EXPECT_EQ(rate(device_sim::sending_line(t, speeds)), baud)
                << (termios2 ? "TCSETS2" : "tcsetattr");
            EXPECT_EQ(rate(device_sim::hearing_line(t, speeds)), baud)
                << (termios2 ? "TCSETS2" : "tcsetattr");
        }
        ++rates_tried;
    }
    EXPECT_GT(rates_tried, 0) << device_sim::rates_offered();
}

} // namespace
