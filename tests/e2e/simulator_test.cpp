// The simulated device as a user meets it: its command line, its own end,
// and the time a line at 9600 baud takes.
#include "case_names.hpp"
#include "processes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <pty.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using testing_support::Finished;
using testing_support::Folder;
using testing_support::PrintTo; // NOLINT(misc-unused-using-decls): gtest finds it by ADL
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
    // Refused before the port is published, not after the session.
    {"record_cannot_be_written",
     {"--folder", ".", "--record", "missing/record"},
     1,
     "",
     "serial-device-sim: missing/record: No such file or directory\n"},
};

class SimulatorCommandLineTest : public ::testing::TestWithParam<CommandLineCase> {};

// It answers as a command-line tool does.
TEST_P(SimulatorCommandLineTest, AnswersAsATool) {
    const CommandLineCase& c = GetParam();
    Folder folder;
    std::vector<std::string> arguments = {"-c", "exec \"$0\" \"$@\" 2>errors", SIMULATOR};
    const auto given = testing_support::bounded(c.arguments);
    arguments.insert(arguments.end(), given.begin(), given.end());
    Process simulator("/bin/sh", arguments, folder.path());
    const Finished done = simulator.finish();

    EXPECT_EQ(done.status, c.status);
    EXPECT_EQ(done.output.substr(0, c.output_start.size()), c.output_start);
    if (c.output_start.empty()) {
        EXPECT_EQ(done.output, "");
    }
    EXPECT_EQ(contents_of(folder.path() + "/errors"), c.errors);
    struct stat link{};
    EXPECT_NE(lstat((folder.path() + "/ttyS3").c_str(), &link), 0) << "a port was published";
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
    struct stat link{};
    EXPECT_NE(lstat((folder.path() + "/ttyS3").c_str(), &link), 0) << "the port is still published";
}

Finished run_probe(const std::string& folder) {
    Process probe(testing_support::target_command(PROBE), folder);
    return probe.finish();
}

const std::string hello_report = "HELLO!\n48 45 4c 4c 4f 21 \n";

// A device started by hand answers until it is stopped. On the fast clock,
// where each second of a bound lasts a millisecond, the 300 s it once ended
// after by default are 0.3 s: given that bound it ends; given none it still
// answers at twice that.
TEST(SimulatorTest, WithoutABoundItAnswersUntilStopped) {
    Folder bounded_folder;
    Process bounded(FAST_CLOCK_SIMULATOR,
                    {"--folder", bounded_folder.path(), "--give-up-after", "300"},
                    bounded_folder.path());
    ASSERT_EQ(bounded.first_line().rfind("ready ", 0), 0U);
    EXPECT_EQ(bounded.finish(std::chrono::seconds(3)).status, 0) << "300 s of the fast clock";

    Folder folder;
    // It has no bound of its own here: timeout(1) ends it should the test not.
    // In the foreground, timeout passes a signal on with nothing after it.
    // Otherwise a SIGCONT follows, to the device's process group too: as it
    // exits, the sanitizers' build of the device is stopped by a helper of
    // LeakSanitizer's, and a SIGCONT then cancels that stop, so that each
    // waits for the other for ever (seen on a busy core).
    Process device("/usr/bin/timeout",
                   {"--foreground", "60", FAST_CLOCK_SIMULATOR, "--folder", folder.path()},
                   folder.path());
    ASSERT_EQ(device.first_line().rfind("ready ", 0), 0U);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_TRUE(device.running()) << "ended before 600 s of the fast clock";
    EXPECT_EQ(run_probe(folder.path()).output, hello_report);
    device.signal(SIGTERM);
    EXPECT_EQ(device.finish().status, 0);
}

// As a real device does, it answers run after run; asked to, it answers the
// first only, and a second run's read then times out.
TEST(SimulatorTest, AnswersEveryQueryUnlessAskedToAnswerOnce) {
    const std::vector<std::string> time_out = {"--port-vmin", "0", "--port-vtime", "5"};
    for (const bool once : {false, true}) {
        Folder folder;
        std::vector<std::string> options = time_out;
        if (once) {
            options.push_back("--answer-once");
        }
        Simulator device(folder.path(), options);
        const Finished first = run_probe(folder.path());
        const Finished second = run_probe(folder.path());
        const auto record = device.stop();

        EXPECT_EQ(first.output, hello_report);
        EXPECT_EQ(second.output, once ? "ReadFile() timed out\n" : hello_report) << once;
        EXPECT_EQ(record.at("received"), "3f 3f");
    }
}

// kill -9 leaves the link behind, to a terminal that is gone: a device
// started again in that folder takes its place.
TEST(SimulatorTest, RestartedAfterKillReplacesTheLinkLeftBehind) {
    Folder folder;
    const std::string link = folder.path() + "/ttyS3";
    {
        Process killed(SIMULATOR, testing_support::bounded({"--folder", folder.path()}),
                       folder.path());
        ASSERT_EQ(killed.first_line(), "ready " + link);
        killed.signal(SIGKILL);
        EXPECT_EQ(killed.finish().signal, SIGKILL);
    }
    struct stat left{};
    ASSERT_EQ(lstat(link.c_str(), &left), 0) << "the killed device left no link";

    Simulator device(folder.path(), {});
    EXPECT_EQ(run_probe(folder.path()).output, hello_report);
    EXPECT_EQ(device.stop().at("received"), "3f");
}

// What stands at `path`: a link and its target, or a file and its text.
std::string what_is_at(const std::string& path) {
    char target[256];
    const ssize_t size = readlink(path.c_str(), target, sizeof target);
    if (size >= 0) {
        return "link to " + std::string(target, static_cast<std::size_t>(size));
    }
    return "file holding " + contents_of(path);
}

// The terminal a killed device's link names may be handed out again, here
// to another device running in the same folder: the link, older than that
// terminal, is stale.
TEST(SimulatorTest, ALinkOlderThanTheTerminalItNamesIsReplaced) {
    Folder folder;
    Simulator running(folder.path(), {"--name", "ttyS4"});
    const std::string link = folder.path() + "/ttyS3";
    const std::string terminal = what_is_at(running.port()).substr(8);
    ASSERT_EQ(symlink(terminal.c_str(), link.c_str()), 0);
    const timespec long_ago[2] = {{0, 0}, {946684800, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, link.c_str(), long_ago, AT_SYMLINK_NOFOLLOW), 0);

    Simulator device(folder.path(), {});
    EXPECT_NE(what_is_at(link), "link to " + terminal);
    EXPECT_EQ(run_probe(folder.path()).output, hello_report);
    EXPECT_EQ(device.stop().at("received"), "3f");
    EXPECT_EQ(running.stop().at("received"), "");
}

// With no device running in the folder, the link was left by a killed one,
// even when its terminal is open and older than the link: handed out again
// at once, sooner than file times can tell. Here the test holds it.
TEST(SimulatorTest, ALinkInAFolderWhereNoDeviceRunsIsReplaced) {
    int master = -1;
    int held = -1;
    ASSERT_EQ(openpty(&master, &held, nullptr, nullptr, nullptr), 0);
    const std::string terminal = ttyname(held);
    Folder folder;
    const std::string link = folder.path() + "/ttyS3";
    ASSERT_EQ(symlink(terminal.c_str(), link.c_str()), 0);

    Simulator device(folder.path(), {});
    EXPECT_NE(what_is_at(link), "link to " + terminal);
    EXPECT_EQ(run_probe(folder.path()).output, hello_report);
    EXPECT_EQ(device.stop().at("received"), "3f");
    close(held);
    close(master);
}

struct TakenNameCase {
    const char* name;
    std::string command; // makes what stands at ttyS3; empty: a running device's port
    std::string error;   // after "serial-device-sim: ./ttyS3"
};

const std::string or_choose = "choose another --folder or --name";

const TakenNameCase taken_names[] = {
    {"a_file", "echo keep >ttyS3", " exists and is not a link: remove it, or " + or_choose},
    {"a_link_elsewhere", "ln -s /dev/null ttyS3",
     " is a link to /dev/null, not to a pseudo-terminal: remove it, or " + or_choose},
    {"a_running_device", "",
     " is the port of a running device (TERMINAL is open): stop that "
     "device, or " +
         or_choose},
};

class TakenNameTest : public ::testing::TestWithParam<TakenNameCase> {};

TEST_P(TakenNameTest, RefusedInOneLineAndLeftAsItWas) {
    const TakenNameCase& c = GetParam();
    Folder folder;
    const std::string link = folder.path() + "/ttyS3";
    std::optional<Simulator> running;
    std::string error = c.error;
    if (c.command.empty()) {
        running.emplace(folder.path(), std::vector<std::string>{});
        const std::string terminal = what_is_at(link).substr(8);
        error.replace(error.find("TERMINAL"), 8, terminal);
    } else {
        ASSERT_EQ(Process("/bin/sh", {"-c", c.command}, folder.path()).finish().status, 0);
    }
    const std::string before = what_is_at(link);

    std::vector<std::string> arguments = {"-c", "exec \"$0\" --folder . \"$@\" 2>errors",
                                          SIMULATOR};
    const auto bound = testing_support::bounded({});
    arguments.insert(arguments.end(), bound.begin(), bound.end());
    Process second("/bin/sh", arguments, folder.path());
    const Finished done = second.finish();

    EXPECT_EQ(done.status, 1);
    EXPECT_EQ(done.output, "");
    EXPECT_EQ(contents_of(folder.path() + "/errors"), "serial-device-sim: ./ttyS3" + error + "\n");
    EXPECT_EQ(what_is_at(link), before);
}

INSTANTIATE_TEST_SUITE_P(Names, TakenNameTest, ::testing::ValuesIn(taken_names),
                         testing_support::case_name);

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
