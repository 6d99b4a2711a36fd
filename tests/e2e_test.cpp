// The built program against the simulated device on a real pseudo-terminal.
#include "case_names.hpp"
#include "exchange_cases.hpp"
#include "processes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using testing_support::ExchangeCase;
using testing_support::expect_record;
using testing_support::Finished;
using testing_support::Folder;
using testing_support::Process;
using testing_support::Record;
using testing_support::Simulator;

Finished run_probe(const std::string& folder, const std::vector<std::string>& arguments = {}) {
    Process probe(PROBE, arguments, folder);
    return probe.finish();
}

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

INSTANTIATE_TEST_SUITE_P(Scenarios, ExchangeTest,
                         ::testing::ValuesIn(testing_support::exchange_cases),
                         testing_support::case_name);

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
    EXPECT_EQ(done.output, "012345\n30 31 32 33 34 35 \n");
    EXPECT_EQ(done.status, 0);
    expect_record(device.stop(), "received 3f;exclusive off");
}

} // namespace
