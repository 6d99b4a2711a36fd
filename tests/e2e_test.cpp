// The built program against the simulated device on a real pseudo-terminal.
#include "processes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <sstream>
#include <thread>

namespace {

using testing_support::Finished;
using testing_support::Folder;
using testing_support::Process;
using testing_support::Simulator;

using Record = std::map<std::string, std::string>;

Finished run_probe(const std::string& folder, const std::vector<std::string>& arguments = {}) {
    Process probe(PROBE, arguments, folder);
    return probe.finish();
}

// Checks every "key value" of `expected` (separated by ';') in the record.
void expect_record(const Record& record, const std::string& expected) {
    std::stringstream entries(expected);
    std::string entry;
    while (std::getline(entries, entry, ';')) {
        const std::size_t space = entry.find(' ');
        const std::string key = entry.substr(0, space);
        ASSERT_TRUE(record.count(key) == 1) << "the device recorded no " << key;
        EXPECT_EQ(record.at(key), entry.substr(space + 1)) << key;
    }
}

const std::string line_set = "speed 9600;input_speed 9600;data_bits 8;parity none;stop_bits 1";
const std::string digits_report = "012345\n30 31 32 33 34 35 \n";

struct ExchangeCase {
    const char* name;
    std::vector<std::string> device;    // the simulator's scenario
    std::vector<std::string> arguments; // given to the program
    std::string output;
    int status;
    std::string device_record; // what the device saw and the line it was left with
    double max_cpu_seconds = 0; // when above 0, a bound on the program's CPU time
};

void PrintTo(const ExchangeCase& c, std::ostream* os) { *os << c.name; }

const ExchangeCase exchanges[] = {
    {"plain_reply", {"--reply-text", "012345"}, {}, digits_report, 0,
     "received 3f;exclusive off;unread 0;" + line_set},
    {"text_stops_at_zero_byte", {"--reply", "41 00 42 ff 7f 10"}, {},
     "A\n41 00 42 ff 7f 10 \n", 0, "received 3f;unread 0"},
    {"one_byte_then_five", {"--reply-text", "012345", "--pieces", "1,5", "--pause", "50"}, {},
     digits_report, 0, "received 3f;unread 0"},
    {"one_byte_at_a_time",
     {"--reply-text", "012345", "--pieces", "1,1,1,1,1,1", "--pause", "20"}, {}, digits_report,
     0, "received 3f;unread 0"},
    {"more_than_six_bytes", {"--reply-text", "0123456789"}, {}, digits_report, 0,
     "received 3f;unread 4"},
    {"stale_bytes_start_the_reply", {"--stale", "41 42", "--reply-text", "CDEFGH"}, {},
     "ABCDEF\n41 42 43 44 45 46 \n", 0, "received 3f;unread 2"},
    {"short_reply_then_silence", {"--reply-text", "012", "--vmin", "0", "--vtime", "5"}, {},
     "ReadFile() timed out\n", 255, "received 3f;exclusive off;vmin 0;vtime 5"},
    {"no_answer_with_expiring_time_out", {"--vmin", "0", "--vtime", "5"}, {},
     "ReadFile() timed out\n", 255, "received 3f;exclusive off;unread 0"},
    {"hang_up_mid_reply", {"--reply-text", "012345", "--hang-up-after", "3"}, {},
     "ReadFile() failed\n", 255, "received 3f;" + line_set},
    {"arguments_change_nothing",
     {"--reply-text", "012345"},
     {"--help", "-v", "", "COM1", "\\\\.\\COM5", "two words", "\xff\x01"},
     digits_report, 0, "received 3f;" + line_set},
    {"flow_control_and_time_outs_as_found",
     {"--reply-text", "012345", "--speed", "19200", "--stop-bits", "2", "--crtscts", "on",
      "--ixon", "off", "--ixoff", "on", "--xon", "01", "--xoff", "02", "--vmin", "2", "--vtime",
      "3"},
     {}, digits_report, 0,
     line_set + ";crtscts on;ixon off;ixoff on;ixany off;xon 01;xoff 02;vmin 2;vtime 3"},
    {"software_flow_control_as_found",
     {"--reply-text", "012345", "--ixon", "on", "--xon", "05", "--xoff", "06"}, {},
     digits_report, 0, line_set + ";crtscts off;ixon on;ixoff off;xon 05;xoff 06;vmin 1;vtime 0"},
    {"control_bytes_untranslated_on_a_cooked_port",
     {"--cooked", "--reply", "0d 0a 03 04 7f 41"}, {}, "\r\n\x03\x04\x7f" "A\n0d 0a 03 04 7f 41 \n",
     0,
     "received 3f;unread 0;" + line_set +
         ";echo off;icanon off;isig off;icrnl off;opost off;ixon on;vmin 1;vtime 0"},
    {"slow_device_costs_no_cpu", {"--reply-text", "012345", "--pause", "1500"}, {},
     digits_report, 0, "received 3f", 0.3},
};

class ExchangeTest : public ::testing::TestWithParam<ExchangeCase> {};

TEST_P(ExchangeTest, ProgramAgainstDevice) {
    const ExchangeCase& c = GetParam();
    Folder folder;
    Simulator device(folder.path(), c.device);
    const Finished probe = run_probe(folder.path(), c.arguments);
    const Record record = device.stop();

    EXPECT_EQ(probe.output, c.output);
    EXPECT_EQ(probe.status, c.status);
    expect_record(record, c.device_record);
    if (c.max_cpu_seconds > 0) {
        EXPECT_LT(probe.cpu_seconds, c.max_cpu_seconds) << "the program spun while waiting";
    }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ExchangeTest, ::testing::ValuesIn(exchanges),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ExchangeTest, NoCom4Device) {
    Folder folder;
    const Finished probe = run_probe(folder.path());
    EXPECT_EQ(probe.output, "CreateFile() failed\n");
    EXPECT_EQ(probe.status, 255);
}

TEST(ExchangeTest, SecondRunWhileTheFirstHoldsThePort) {
    Folder folder;
    Simulator device(folder.path(), {"--reply-text", "012345", "--pause", "2000"});
    Process first(PROBE, {}, folder.path());
    // The first run holds the port from its open until its close.
    for (int i = 0; i < 500 && !device.port_held(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(device.port_held()) << "the first run never took the port";

    const Finished second = run_probe(folder.path());
    EXPECT_EQ(second.output, "CreateFile() failed\n");
    EXPECT_EQ(second.status, 255);

    const Finished done = first.finish();
    EXPECT_EQ(done.output, digits_report);
    EXPECT_EQ(done.status, 0);
    expect_record(device.stop(), "received 3f;exclusive off");
}

} // namespace
