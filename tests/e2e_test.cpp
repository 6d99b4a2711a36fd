// The built program against the simulated device on a real pseudo-terminal:
// the test build, which finds COM4 as ttyS3 in its working directory, and
// the shipped program, which finds it as /dev/ttyS3 (or /dev/COM4) in a
// private mount namespace.
#include "ending_signal_cases.hpp"
#include "exchange_cases.hpp"
#include "lock_fixtures.hpp"
#include "processes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

using testing_support::EndingSignal;
using testing_support::ExchangeCase;
using testing_support::expect_record;
using testing_support::Finished;
using testing_support::Folder;
using testing_support::hdb;
using testing_support::Launch;
using testing_support::lock_files;
using testing_support::PrintTo;
using testing_support::Process;
using testing_support::Record;
using testing_support::Simulator;

const std::string digits_report = "012345\n30 31 32 33 34 35 \n";
// A device that never answers, on a line whose reads never time out.
const std::vector<std::string> silent_device = {"--silent"};

Finished run_probe(const std::string& folder, const std::vector<std::string>& arguments = {},
                   const Launch& launch = {}) {
    std::vector<std::string> command = testing_support::target_command(PROBE);
    command.insert(command.end(), arguments.begin(), arguments.end());
    Process probe(command, folder, launch);
    return probe.finish();
}

// Waits until the program holds the port, so that what follows meets it
// in the middle of its exchange.
bool wait_for_hold(const Simulator& device) {
    for (int i = 0; i < 500 && !device.port_held(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return device.port_held();
}

class ExchangeTest : public ::testing::TestWithParam<ExchangeCase> {};

// The test build against the device, in the device's folder.
TEST_P(ExchangeTest, ProbeCwd) {
    const ExchangeCase& c = GetParam();
    Folder folder;
    Simulator device(folder.path(), c.device);
    const Finished probe = run_probe(folder.path(), c.arguments);
    const Record record = device.stop();

    EXPECT_EQ(probe.output, c.output);
    EXPECT_EQ(probe.status, c.status);
    expect_record(record, c.device_record);
    // A run that failed after the open gives its locks back at its exit.
    EXPECT_EQ(lock_files(folder.path()), "") << "left behind";
    if (c.max_cpu_seconds > 0) {
        EXPECT_LT(probe.cpu_seconds, c.max_cpu_seconds) << "the program spun while waiting";
    }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ExchangeTest,
                         ::testing::ValuesIn(testing_support::exchange_cases),
                         testing_support::case_name);

// The shipped program opens /dev/COM4 or /dev/ttyS3 and nothing else; it runs
// in a folder with no port in it.
class ShippedProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Folder scratch;
        Process check(WITH_TTYS3, {"/dev/null", "/bin/true"}, scratch.path());
        if (check.finish().status != 0) {
            GTEST_SKIP() << "a private mount namespace with our own /dev/ttyS3 needs root and "
                            "unshare(1)";
        }
    }
};

class ShippedExchangeTest : public ShippedProgramTest,
                            public ::testing::WithParamInterface<ExchangeCase> {};

// The shipped program against the device as /dev/ttyS3.
TEST_P(ShippedExchangeTest, AsDevTtyS3) {
    const ExchangeCase& c = GetParam();
    Folder folder;
    Folder elsewhere;
    Simulator device(folder.path(), c.device);
    std::vector<std::string> command = testing_support::target_command(SHIPPED_PROBE);
    command.insert(command.begin(), device.port());
    command.insert(command.end(), c.arguments.begin(), c.arguments.end());
    Process probe(WITH_TTYS3, command, elsewhere.path());
    const Finished done = probe.finish();
    const Record record = device.stop();

    EXPECT_EQ(done.output, c.output);
    EXPECT_EQ(done.status, c.status);
    expect_record(record, c.device_record);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ShippedExchangeTest,
                         ::testing::ValuesIn(testing_support::exchange_cases),
                         testing_support::case_name);

// The device a udev rule linked as /dev/COM4 beside a /dev/ttyS3 of its own,
// as on a PC with a USB adapter: the link wins, and ttyS3 hears nothing.
TEST_F(ShippedProgramTest, PrefersTheDevComLink) {
    Folder linked_folder;
    Folder legacy_folder;
    Folder elsewhere;
    Simulator linked(linked_folder.path(), {"--reply-text", "012345"});
    Simulator legacy(legacy_folder.path(), {"--reply-text", "ttyS3!"});
    std::vector<std::string> command = testing_support::target_command(SHIPPED_PROBE);
    command.insert(command.begin(), {"--com4", linked.port(), legacy.port()});
    Process probe(WITH_TTYS3, command, elsewhere.path());
    const Finished done = probe.finish();

    EXPECT_EQ(done.output, digits_report);
    EXPECT_EQ(done.status, 0);
    expect_record(linked.stop(), "received 3f");
    expect_record(legacy.stop(), "received ");
}

// The shipped program locks /dev/ttyS3 in /var/lock, here a fresh one of the
// namespace's own: a lock a live process holds keeps the port from it, and
// a run gives its own back.
struct ShippedLock {
    const char* name;
    const char* before; // shell commands run first, in the namespace
    std::string output; // the program's, its status, then what /var/lock holds
    std::string received;
    const char* run = "\"$@\""; // how the shell starts the program
};

const ShippedLock shipped_locks[] = {
    {"none", ":", digits_report + "status 0\n", "3f"},
    // The shell's own PID, alive while the program runs.
    {"held_by_a_live_process", "printf '%10d\\n' $$ >/var/lock/LCK..ttyS3",
     "CreateFile() failed\nstatus 255\nLCK..ttyS3\n", ""},
    {"stale", "printf '%10d\\n' 2147483647 >/var/lock/LCK..ttyS3", digits_report + "status 0\n",
     "3f"},
    // A folder the program may write where no lock can be made (a file
    // system without a free inode): the port is refused, never used
    // without its lock.
    {"folder_full", "mount -t tmpfs -o mode=1777,nr_inodes=1 tmpfs /var/lock",
     "CreateFile() failed\nstatus 255\n", ""},
    // A leftover with the program's own PID, of an earlier process that had
    // it: a shell writes its own PID, then becomes the program.
    {"own_pid_left_over", ":", digits_report + "status 0\n", "3f",
     "sh -c 'printf \"%10d\\n\" $$ >/var/lock/LCK..ttyS3 && exec \"$@\"' sh \"$@\""},
};

class ShippedLockTest : public ShippedProgramTest,
                        public ::testing::WithParamInterface<ShippedLock> {};

TEST_P(ShippedLockTest, HonoursAndGivesBackItsLock) {
    const ShippedLock& c = GetParam();
    Folder folder;
    Folder elsewhere;
    Simulator device(folder.path(), {"--reply-text", "012345"});
    std::vector<std::string> command = {
        device.port(), "/bin/sh", "-c",
        std::string(c.before) + " && " + c.run + "; echo \"status $?\"; ls -A /var/lock", "sh"};
    for (const std::string& word : testing_support::target_command(SHIPPED_PROBE)) {
        command.push_back(word);
    }
    Process probe(WITH_TTYS3, command, elsewhere.path());
    const Finished done = probe.finish();
    const Record record = device.stop();

    EXPECT_EQ(done.output, c.output);
    EXPECT_EQ(record.at("received"), c.received);
}

INSTANTIATE_TEST_SUITE_P(Locks, ShippedLockTest, ::testing::ValuesIn(shipped_locks),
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
    Process first(testing_support::target_command(PROBE), folder.path());
    ASSERT_TRUE(wait_for_hold(device)) << "the first run never took the port";

    const Finished second = run_probe(folder.path());
    EXPECT_EQ(second.output, "CreateFile() failed\n");
    EXPECT_EQ(second.status, 255);

    const Finished done = first.finish();
    EXPECT_EQ(done.output, digits_report);
    EXPECT_EQ(done.status, 0);
    expect_record(device.stop(), "received 3f;exclusive off");
}

// A lock file another program keeps, found beside the port before the run.
struct FoundLock {
    const char* name;
    bool under_resolved_name; // the terminal's own name, not ttyS3
    bool live;
};

const FoundLock found_locks[] = {
    {"live_under_the_name_opened", false, true},
    {"live_under_the_resolved_name", true, true},
    {"stale_under_the_name_opened", false, false},
};

class FoundLockTest : public ::testing::TestWithParam<FoundLock> {};

TEST_P(FoundLockTest, LockedPortIsNeverOpenedAndAStaleLockIsReplaced) {
    const FoundLock& c = GetParam();
    // What a device records when no program touched its line.
    Record untouched;
    {
        Folder folder;
        untouched = Simulator(folder.path(), {"--reply-text", "012345"}).stop();
    }
    Folder folder;
    Simulator device(folder.path(), {"--reply-text", "012345"});
    char terminal[4096] = {};
    ASSERT_GT(readlink(device.port().c_str(), terminal, sizeof terminal - 1), 0);
    const std::string name = c.under_resolved_name ? std::strrchr(terminal, '/') + 1 : "ttyS3";
    const std::string lock = folder.path() + "/LCK.." + name;
    pid_t holder = getpid();
    if (!c.live) {
        // A stale lock: the PID of a process that has ended.
        holder = fork();
        if (holder == 0) {
            _exit(0);
        }
        waitpid(holder, nullptr, 0);
    }
    std::FILE* file = std::fopen(lock.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs(hdb(holder).c_str(), file);
    std::fclose(file);

    const Finished probe = run_probe(folder.path());
    Record record = device.stop();
    if (c.live) {
        EXPECT_EQ(probe.output, "CreateFile() failed\n");
        EXPECT_EQ(probe.status, 255);
        EXPECT_EQ(lock_files(folder.path()), "LCK.." + name) << "the lock is left as found";
        // The port was never opened: the device heard nothing, and its line
        // is as no program left it.
        EXPECT_EQ(record, untouched);
    } else {
        EXPECT_EQ(probe.output, digits_report);
        EXPECT_EQ(probe.status, 0);
        EXPECT_EQ(lock_files(folder.path()), "");
        expect_record(record, "received 3f;exclusive off");
    }
}

INSTANTIATE_TEST_SUITE_P(Locks, FoundLockTest, ::testing::ValuesIn(found_locks),
                         testing_support::case_name);

struct ClosedStream {
    const char* name;
    std::vector<int> streams;
    std::string output; // what still reaches the harness
};

const ClosedStream closed_streams[] = {
    {"stdin", {STDIN_FILENO}, digits_report},
    {"stdout", {STDOUT_FILENO}, ""},
    {"stderr", {STDERR_FILENO}, digits_report},
    {"stdin_and_stderr", {STDIN_FILENO, STDERR_FILENO}, digits_report},
};

class ClosedStreamTest : public ::testing::TestWithParam<ClosedStream> {};

// Started without a standard stream, the program must not take its number
// for the port: what it prints would go down the line.
TEST_P(ClosedStreamTest, NothingButTheQueryReachesTheDevice) {
    const ClosedStream& c = GetParam();
    Folder folder;
    Simulator device(folder.path(), {"--reply-text", "012345"});
    Launch launch;
    launch.closed_streams = c.streams;
    const Finished probe = run_probe(folder.path(), {}, launch);
    const Record record = device.stop();

    EXPECT_EQ(record.at("received"), "3f");
    EXPECT_EQ(record.at("exclusive"), "off");
    EXPECT_EQ(probe.status, 0);
    EXPECT_EQ(probe.output, c.output);
}

INSTANTIATE_TEST_SUITE_P(Streams, ClosedStreamTest, ::testing::ValuesIn(closed_streams),
                         testing_support::case_name);

class EndingSignalTest : public ::testing::TestWithParam<EndingSignal> {};

// Ctrl-C and its kind end a run that waits for a silent device; the port
// must come free, and the process still end by the signal.
TEST_P(EndingSignalTest, RunEndedBySignalLeavesThePortFree) {
    const EndingSignal& c = GetParam();
    Folder folder;
    Simulator device(folder.path(), silent_device);
    Process probe(testing_support::target_command(PROBE), folder.path());
    ASSERT_TRUE(wait_for_hold(device)) << "the run never took the port";
    // The signal comes while the run waits for the reply, as Ctrl-C does.
    ASSERT_TRUE(probe.waits_at("wait_woken", std::chrono::seconds(5)))
        << "the run never waited for the reply";

    probe.signal(c.number);
    // qemu-user keeps some real-time signals for itself: a program it runs
    // never gets them.
    const bool emulated = testing_support::target_command(PROBE).size() > 1;
    for (int i = 0; emulated && i < 200 && probe.running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (emulated && probe.running()) {
        GTEST_SKIP() << c.name << " never reached the program: the emulator keeps it";
    }
    const Finished done = probe.finish();
    EXPECT_EQ(done.signal, c.number) << "exit status " << done.status;
    EXPECT_EQ(done.output, "");
    EXPECT_FALSE(device.port_held()) << "the port is still locked";
    EXPECT_EQ(lock_files(folder.path()), "") << "lock files left";
    expect_record(device.stop(), "received 3f;exclusive off");
}

INSTANTIATE_TEST_SUITE_P(Signals, EndingSignalTest,
                         ::testing::ValuesIn(testing_support::every_ending_signal()),
                         testing_support::case_name);

TEST(EndingSignalTest, SignalInheritedAsIgnoredStaysIgnored) {
    Folder folder;
    Simulator device(folder.path(), silent_device);
    Launch nohup;
    nohup.ignored_signals = {SIGHUP};
    Process probe(testing_support::target_command(PROBE), folder.path(), nohup);
    ASSERT_TRUE(wait_for_hold(device));

    probe.signal(SIGHUP);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(probe.running()) << "SIGHUP ended a run that ignores it";
    EXPECT_TRUE(device.port_held());

    probe.signal(SIGTERM);
    EXPECT_EQ(probe.finish().signal, SIGTERM);
    EXPECT_FALSE(device.port_held());
}

// A session leader (a service, `setsid probe`) must not make the port its
// controlling terminal: a hang-up would then kill it without a word.
TEST(ExchangeTest, SessionLeaderOverALineThatHangsUp) {
    Folder folder;
    Simulator device(folder.path(), {"--reply-text", "012345", "--hang-up-after", "3"});
    Launch leader;
    leader.own_session = true;
    const Finished probe = run_probe(folder.path(), {}, leader);
    device.stop();
    EXPECT_EQ(probe.signal, 0);
    EXPECT_EQ(probe.output, "ReadFile() failed\n");
    EXPECT_EQ(probe.status, 255);
}

// Whether strace's line `call` shows `flag` among those set in `word`
// ("c_lflag=ISIG|ICANON|...,").
bool flag_set(const std::string& call, const std::string& word, const std::string& flag) {
    const std::size_t start = call.find(word + "=");
    if (start == std::string::npos) {
        return false;
    }
    std::istringstream flags(call.substr(start + word.size() + 1, call.find_first_of(",}", start) -
                                                                      start - word.size() - 1));
    std::string name;
    while (std::getline(flags, name, '|')) {
        if (name == flag) {
            return true;
        }
    }
    return false;
}

struct FoundPort {
    const char* name;
    std::vector<std::string> device;
    bool left_by_a_run; // binary mode, from a run before; then set to 19200
};

// Both at 19200, where the run has to change the line.
const FoundPort found_ports[] = {
    {"cooked", {"--reply-text", "012345", "--port-cooked", "--port-speed", "19200"}, false},
    {"binary", {"--reply-text", "012345"}, true},
};

class FoundPortTest : public ::testing::TestWithParam<FoundPort> {};

// Each write of the settings costs a USB adapter a request. Found cooked, as
// the kernel makes a port, or in binary mode, as a run leaves it, the line
// is written once: binary mode and the four settings together.
TEST_P(FoundPortTest, LineWrittenOnce) {
    if (std::string(STRACE).empty() || !std::string(TARGET_EMULATOR).empty()) {
        GTEST_SKIP() << "needs strace, tracing the program itself (not under an emulator)";
    }
    Folder folder;
    Simulator device(folder.path(), GetParam().device);
    if (GetParam().left_by_a_run) {
        ASSERT_EQ(run_probe(folder.path()).output, digits_report);
        const int port = open(device.port().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(port, 0);
        termios line{};
        ASSERT_EQ(tcgetattr(port, &line), 0);
        cfsetspeed(&line, B19200);
        ASSERT_EQ(tcsetattr(port, TCSANOW, &line), 0);
        close(port);
    }

    const std::string trace = folder.path() + "/ioctls";
    // LeakSanitizer cannot work under ptrace; a sanitized build keeps its
    // other checks.
    const char* const sanitizer = std::getenv("ASAN_OPTIONS");
    const std::string options =
        sanitizer != nullptr && *sanitizer != '\0' ? std::string(sanitizer) + ":" : "";
    std::vector<std::string> command = {
        STRACE, "-qq",         "-E", "ASAN_OPTIONS=" + options + "detect_leaks=0",
        "-e",   "trace=ioctl", "-o", trace};
    command.push_back(PROBE);
    Process traced(command, folder.path());
    const Finished done = traced.finish();
    device.stop();
    ASSERT_EQ(done.output, digits_report);

    std::ifstream calls(trace);
    std::string call;
    std::ostringstream writes;
    int count = 0;
    while (std::getline(calls, call)) {
        if (call.find("TCSETS") != std::string::npos) {
            writes << call << "\n";
            ++count;
        }
    }
    EXPECT_EQ(count, 1) << writes.str();
    const std::string written = writes.str();
    EXPECT_NE(written.find("B9600"), std::string::npos) << written;
    const std::pair<const char*, const char*> binary_mode_off[] = {
        {"c_iflag", "ICRNL"}, {"c_oflag", "OPOST"}, {"c_lflag", "ICANON"},
        {"c_lflag", "ECHO"},  {"c_lflag", "ISIG"},  {"c_lflag", "IEXTEN"}};
    for (const auto& [word, flag] : binary_mode_off) {
        EXPECT_FALSE(flag_set(written, word, flag)) << flag << " still on: " << written;
    }
}

INSTANTIATE_TEST_SUITE_P(Starts, FoundPortTest, ::testing::ValuesIn(found_ports),
                         testing_support::case_name);

} // namespace
