// The simulated device as a user meets it: its command line, its own end,
// and the time a line at 9600 baud takes.
#include "case_names.hpp"
#include "processes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace {

using testing_support::Finished;
using testing_support::Folder;
using testing_support::PrintTo;
using testing_support::Process;
using testing_support::Simulator;

std::string contents_of(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

struct CommandLineCase {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    std::string output_start; // what standard output begins with
    std::string errors;       // all of standard error
};

const std::string try_help = "Try 'serial-device-sim --help' for more information.\n";

const CommandLineCase command_lines[] = {
    {"help", {"--help"}, 0, "usage: serial-device-sim --folder DIR [options]\n", ""},
    {"version", {"--version"}, 0, "serial-device-sim (probe) " PROJECT_VERSION "\n", ""},
    {"value_out_of_range",
     {"--folder", ".", "--port-vmin", "300"},
     2,
     "",
     "serial-device-sim: --port-vmin: 300 is not in 0..255\n" + try_help},
    {"value_missing",
     {"--folder", ".", "--port-stop-bits"},
     2,
     "",
     "serial-device-sim: --port-stop-bits needs a value (1 or 2)\n" + try_help},
    {"unknown_option",
     {"--colour"},
     2,
     "",
     "serial-device-sim: unknown option --colour\n" + try_help},
};

class SimulatorCommandLineTest : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(SimulatorCommandLineTest, AnswersAsACommandLineToolDoes) {
    const CommandLineCase& c = GetParam();
    Folder folder;
    std::vector<std::string> arguments = {"-c", "exec \"$0\" \"$@\" 2>errors", SIMULATOR};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    Process simulator("/bin/sh", arguments, folder.path());
    const Finished done = simulator.finish();

    EXPECT_EQ(done.status, c.status);
    EXPECT_EQ(done.output.substr(0, c.output_start.size()), c.output_start);
    if (c.output_start.empty()) {
        EXPECT_EQ(done.output, "");
    }
    EXPECT_EQ(contents_of(folder.path() + "/errors"), c.errors);
}

INSTANTIATE_TEST_SUITE_P(CommandLines, SimulatorCommandLineTest, ::testing::ValuesIn(command_lines),
                         testing_support::case_name);

TEST(SimulatorTest, GivesUpOnItsOwnAndWritesItsRecord) {
    Folder folder;
    const std::string record = folder.path() + "/record";
    Process simulator(SIMULATOR,
                      {"--folder", folder.path(), "--record", record, "--give-up-after", "1"},
                      folder.path());
    ASSERT_EQ(simulator.first_line().rfind("ready ", 0), 0U);
    const Finished done = simulator.finish(std::chrono::seconds(4));

    EXPECT_EQ(done.status, 0);
    EXPECT_NE(contents_of(record).find("answer nothing\n"), std::string::npos);
    struct stat link {};
    EXPECT_NE(lstat((folder.path() + "/ttyS3").c_str(), &link), 0) << "the port is still published";
}

// One byte out and six back, 10 bit times each at 9600 baud: the run cannot
// be shorter. (Only the floor is checked; how far above it a run ends
// depends on the machine, and the benchmark prints that.)
TEST(SimulatorTest, AtLineRateTheExchangeTakesTheLineTime) {
    Folder folder;
    Simulator device(folder.path(), {"--line-rate"});
    const auto start = std::chrono::steady_clock::now();
    Process probe(testing_support::target_command(PROBE), folder.path());
    const Finished done = probe.finish();
    const auto took = std::chrono::steady_clock::now() - start;
    device.stop();

    EXPECT_EQ(done.output, "HELLO!\n48 45 4c 4c 4f 21 \n");
    EXPECT_GE(took, std::chrono::nanoseconds(7 * 1'041'666));
}

} // namespace
