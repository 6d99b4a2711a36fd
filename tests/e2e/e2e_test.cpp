// The built program against the simulated device on a real pseudo-terminal:
// the test build, which finds COM4 as ttyS3 in its working directory, and
// the shipped program, which finds it as /dev/ttyS3 (or /dev/COM4) in a
// private mount namespace.
#include "ending_signal_cases.hpp"
#include "exchange_cases.hpp"
#include "found_locks.hpp"
#include "lock_fixtures.hpp"
#include "processes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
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
using testing_support::PrintTo; // NOLINT(misc-unused-using-decls): gtest finds it by ADL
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
        const Finished check = Process(WITH_TTYS3, {"--check"}, scratch.path()).finish();
        if (check.status != 0) {
            GTEST_SKIP() << "our own /dev/ttyS3 (tools/with-ttyS3): "
                         << check.output.substr(0, check.output.find('\n'));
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
// a run gives its own back, however it ends. Some rows meet the run in the
// middle, as a neighbour would: the shipped program has no seam, so strace
// holds it at a system call while the test acts.

// What a row's test can reach while the run is under way.
struct RunUnderWay {
    pid_t pid;               // the run itself
    std::string lock_folder; // the namespace's /var/lock, seen from here
    std::string trace;       // what strace wrote, where it traces the run
    std::unique_ptr<testing_support::LiveProcess>& holder; // a live process of root's
};

std::string file_text(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Polls `ready` up to a bound that only ends a broken run.
template <typename Ready>
bool eventually(Ready ready) {
    for (int i = 0; i < 1000; ++i) {
        if (ready()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ready();
}

// `pid`'s /var/lock: through its root, where that is a link (to /run/lock
// on Debian), the link's target under the same root.
std::string lock_folder_of(pid_t pid) {
    const std::string root = "/proc/" + std::to_string(pid) + "/root";
    const std::filesystem::path folder = root + "/var/lock";
    if (!std::filesystem::is_symlink(folder)) {
        return folder;
    }
    const std::filesystem::path target = std::filesystem::read_symlink(folder);
    return target.is_absolute() ? root + target.string() : root + "/var/" + target.string();
}

// The run's first kill() checked the holder (the row's cause shows it
// found it alive, another user's), and strace stopped the run right after
// it. The holder ends now, its lock gone with it, before the run goes on.
void end_the_holder_after_the_check(RunUnderWay& run) {
    ASSERT_TRUE(eventually([&] {
        return file_text(run.trace).find("--- stopped by SIGSTOP ---") != std::string::npos;
    })) << "the run never stopped after its check: "
        << file_text(run.trace);
    const std::string check = "kill(" + std::to_string(run.holder->pid()) + ", 0) ";
    EXPECT_NE(file_text(run.trace).find(check), std::string::npos)
        << "the check was not of the holder: " << file_text(run.trace);
    run.holder.reset();
    ASSERT_EQ(unlink((run.lock_folder + "/LCK..ttyS3").c_str()), 0);
    kill(run.pid, SIGCONT);
}

// strace stopped the run right after its first write(), of its PID into
// the lock's file: the file is made, not yet linked at the lock's name.
// SIGKILL now.
void kill_while_making_the_lock(RunUnderWay& run) {
    ASSERT_TRUE(eventually([&] {
        return file_text(run.trace).find("--- stopped by SIGSTOP ---") != std::string::npos;
    })) << "the run never stopped after its first write";
    const std::string trace = file_text(run.trace);
    EXPECT_NE(trace.find("lock/"), std::string::npos) << "not the lock's file: " << trace;
    EXPECT_NE(trace.find(hdb(run.pid).substr(0, 10)), std::string::npos)
        << "not its PID: " << trace;
    struct stat lock{};
    EXPECT_NE(lstat((run.lock_folder + "/LCK..ttyS3").c_str(), &lock), 0) << "linked already";
    kill(run.pid, SIGKILL);
}

// The run's state as /proc shows it ('R', 'S', 'T' for stopped, 'Z'), or
// '\0' once it is gone.
char state_of(pid_t pid) {
    const std::string stat = file_text("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t end = stat.rfind(") ");
    return end == std::string::npos || end + 2 >= stat.size() ? '\0' : stat[end + 2];
}

// The run goes to its end without stopping itself; one that stops (at a
// seam the shipped program must not have) fails, and is killed.
void ends_without_stopping(RunUnderWay& run) {
    EXPECT_TRUE(eventually([&] {
        const char state = state_of(run.pid);
        return state == '\0' || state == 'Z' || state == 'T';
    })) << "the run never ended";
    if (state_of(run.pid) == 'T') {
        ADD_FAILURE() << "the shipped program stopped itself";
        kill(run.pid, SIGKILL);
    }
}

// While the run waits for a silent device, its lock holds its PID; then
// `number` ends it.
void end_while_it_reads(RunUnderWay& run, int number) {
    ASSERT_TRUE(testing_support::waits_at(run.pid, "wait_woken", std::chrono::seconds(10)))
        << "the run never waited for the reply";
    EXPECT_EQ(file_text(run.lock_folder + "/LCK..ttyS3"), hdb(run.pid))
        << "the run holds the port without its lock";
    kill(run.pid, number);
}

// The names an earlier version made its lock from, LTMP.<PID>.0 to 15, as
// the listing after a run shows them with PID for the run's.
std::string predictable_names() {
    std::vector<std::string> names;
    names.reserve(16);
    for (int attempt = 0; attempt < 16; ++attempt) {
        names.push_back("LTMP.PID." + std::to_string(attempt) + "\n");
    }
    std::sort(names.begin(), names.end());
    std::string listing;
    for (const std::string& name : names) {
        listing += name;
    }
    return listing;
}

const std::vector<std::string> replying_device = {"--reply-text", "012345"};
// The run under strace, which writes its trace to "$trace" and holds the
// run where the row's options say. -D keeps the run the shell's own child.
// LeakSanitizer cannot work under ptrace; a sanitized build keeps its other
// checks.
const std::string traced = "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" "
                           "\"$strace\" -D -qq -o \"$trace\" ";

// The calls the lock code decides by, as strace traces them: a refused
// run's cause is the last of them before it prints its refusal.
const std::string lock_calls = "-e trace=openat,kill,write,linkat,link,renameat2 ";

// How strace shows the run printing its refusal.
const std::string refusal_printed = "write(1, \"CreateFile() failed";

// The last of the lock code's calls before the run printed its refusal, as
// strace shows it (the signals it notes left out).
std::string refusal_cause(const std::string& trace) {
    std::istringstream lines(trace);
    std::string line;
    std::string last = "no call before it";
    while (std::getline(lines, line)) {
        if (line.starts_with(refusal_printed)) {
            return last;
        }
        if (!line.starts_with("---") && !line.starts_with("+++")) {
            last = line;
        }
    }
    return "no refusal printed";
}

// The refused run's cause is `call...` (with "$holder" for the holder's
// PID), which answered `answer`.
void expect_cause(const std::string& trace, std::string call, const std::string& answer,
                  const std::string& holder) {
    const std::size_t at = call.find("$holder");
    if (at != std::string::npos) {
        call.replace(at, 7, holder);
    }
    const std::string seen = refusal_cause(trace);
    const std::size_t result = seen.rfind(" = ");
    EXPECT_TRUE(seen.starts_with(call) && result != std::string::npos &&
                seen.compare(result + 3, answer.size(), answer) == 0)
        << "refused for another cause: " << seen << "\n(the row's cause: " << call
        << "... = " << answer << ")";
}

struct ShippedLock {
    const char* name;
    const char* before; // shell commands run first, in the namespace
    std::string output; // the program's, its status, then what /var/lock holds
    std::string received;
    std::string run = "\"$@\""; // how the shell starts the program
    // What the test does while the run is under way, or nullptr.
    void (*meanwhile)(RunUnderWay&) = nullptr;
    std::vector<std::string> device = replying_device;
    // The run is another user's, whom a clone in a folder of mode 0700 (a
    // home directory, a mktemp -d) keeps out of the build tree: it runs a
    // copy of the program in a folder that user can reach.
    bool as_another_user = false;
    // A refused run's cause, the call that decided the refusal: how
    // strace's line for it starts ("$holder" for the holder's PID), and
    // what the call answered. The row runs under strace where it can.
    const char* cause_call = nullptr;
    const char* cause_answer = nullptr;
};

const ShippedLock shipped_locks[] = {
    {.name = "none", .before = ":", .output = digits_report + "status 0\n", .received = "3f"},
    // A live process of root's: kill() finds it.
    {.name = "held_by_a_live_process",
     .before = "printf '%10d\\n' \"$holder\" >/var/lock/LCK..ttyS3",
     .output = "CreateFile() failed\nstatus 255\nLCK..ttyS3\n",
     .received = "",
     .cause_call = "kill($holder, 0)",
     .cause_answer = "0"},
    {.name = "stale",
     .before = "printf '%10d\\n' 2147483647 >/var/lock/LCK..ttyS3",
     .output = digits_report + "status 0\n",
     .received = "3f"},
    // A folder the program may write where no lock can be made (a file
    // system without a free inode): the port is refused, never used
    // without its lock.
    {.name = "folder_full",
     .before = "mount -t tmpfs -o mode=1777,nr_inodes=1 tmpfs /var/lock",
     .output = "CreateFile() failed\nstatus 255\n",
     .received = "",
     .cause_call = "openat(AT_FDCWD, \"/var/lock\", ",
     .cause_answer = "-1 ENOSPC"},
    // One with inodes left but no free block, where the PID cannot be
    // written: the port is refused, and no empty lock, which no run would
    // give back, is left.
    {.name = "folder_without_a_free_block",
     .before = "mount -t tmpfs -o mode=1777,size=4k tmpfs /var/lock && "
               "{ yes >/var/lock/filler 2>/dev/null || :; }",
     .output = "CreateFile() failed\nstatus 255\nfiller\n",
     .received = "",
     .cause_call = "write(",
     .cause_answer = "-1 ENOSPC"},
    // The variable that stops the test build as its lock's file is made:
    // the shipped program has no such seam and reads no environment.
    {.name = "stop_at_ignored",
     .before = ":",
     .output = digits_report + "status 0\n",
     .received = "3f",
     .run = "KERNEL32_POSIX_STOP_AT=made \"$@\"",
     .meanwhile = ends_without_stopping},
    // A leftover with the program's own PID, of an earlier process that had
    // it: a shell writes its own PID, then becomes the program.
    {.name = "own_pid_left_over",
     .before = ":",
     .output = digits_report + "status 0\n",
     .received = "3f",
     .run = "sh -c 'printf \"%10d\\n\" $$ >/var/lock/LCK..ttyS3 && exec \"$@\"' sh \"$@\""},
    // The run, as nobody, finds root's live holder (kill() says EPERM); the
    // holder ends right after that check, and its lock goes with it. The
    // run judged the port held and refuses it: it never goes on unlocked.
    {.name = "holder_ends_right_after_the_check",
     .before = "chmod o+rw /dev/ttyS3 && printf '%10d\\n' \"$holder\" >/var/lock/LCK..ttyS3",
     .output = "CreateFile() failed\nstatus 255\n",
     .received = "",
     .run = traced + "-u nobody " + lock_calls + "-e inject=kill:signal=SIGSTOP:when=1 \"$@\"",
     .meanwhile = end_the_holder_after_the_check,
     .as_another_user = true,
     .cause_call = "kill($holder, 0)",
     .cause_answer = "-1 EPERM"},
    // Another user has made every name an earlier version would have made
    // the run's lock from: the run makes its lock all the same (holding the
    // port, waiting for a silent device, ended by SIGTERM) and leaves those
    // names alone.
    {.name = "predictable_temporary_names_planted",
     .before = ":",
     .output = "status 143\n" + predictable_names(),
     .received = "3f",
     .run = std::string("sh ") + PLANT_PREDICTABLE_NAMES + " \"$@\"",
     .meanwhile = [](RunUnderWay& run) { end_while_it_reads(run, SIGTERM); },
     .device = silent_device},
    // SIGKILL between making the lock's file and linking it: nothing is
    // left, for good or for the next run to clear.
    {.name = "killed_while_making_its_lock",
     .before = ":",
     .output = "status 137\n",
     .received = "",
     .run = traced + "-y -e trace=write -e inject=write:signal=SIGSTOP:when=1 \"$@\"",
     .meanwhile = kill_while_making_the_lock},
    // SIGABRT from outside (systemd's watchdog, timeout -s ABRT) in the
    // middle of a read: the lock goes, the port comes free, and the run
    // still ends by the signal (134 in the shell).
    {.name = "aborted_while_it_reads",
     .before = ":",
     .output = "status 134\n",
     .received = "3f",
     .meanwhile = [](RunUnderWay& run) { end_while_it_reads(run, SIGABRT); },
     .device = silent_device},
};

// A copy of `program` in a fresh folder of mode 0755 under /tmp, which every
// user can reach; nothing for an empty name.
class ReachableCopy {
  public:
    explicit ReachableCopy(const std::string& program) {
        if (program.empty()) {
            return;
        }
        char folder[] = "/tmp/probe-shipped.XXXXXX";
        if (mkdtemp(folder) == nullptr || chmod(folder, 0755) != 0) {
            throw std::runtime_error("no folder for a copy of " + program);
        }
        folder_ = folder;
        path_ = folder_ + "/" + std::filesystem::path(program).filename().string();
        std::filesystem::copy_file(program, path_);
        std::filesystem::permissions(path_, std::filesystem::perms(0755));
    }
    ReachableCopy(const ReachableCopy&) = delete;
    ReachableCopy& operator=(const ReachableCopy&) = delete;
    ~ReachableCopy() {
        if (!folder_.empty()) {
            std::filesystem::remove_all(folder_);
        }
    }
    const std::string& path() const { return path_; }

  private:
    std::string folder_;
    std::string path_;
};

class ShippedLockTest : public ShippedProgramTest,
                        public ::testing::WithParamInterface<ShippedLock> {};

TEST_P(ShippedLockTest, HonoursAndGivesBackItsLock) {
    const ShippedLock& c = GetParam();
    const bool traceable = !std::string(STRACE).empty() && std::string(TARGET_EMULATOR).empty();
    const bool traced_row = c.run.find("$strace") != std::string::npos;
    if (traced_row && !traceable) {
        GTEST_SKIP() << "needs strace, tracing the program itself (not under an emulator)";
    }
    // A refused row runs under strace, which shows its cause.
    const std::string run =
        c.cause_call != nullptr && traceable && !traced_row ? traced + lock_calls + c.run : c.run;
    Folder folder;
    Folder elsewhere;
    Simulator device(folder.path(), c.device);
    auto holder = std::make_unique<testing_support::LiveProcess>();
    const std::string holder_pid = std::to_string(holder->pid());
    const std::string trace = folder.path() + "/trace";
    const std::string run_pid = folder.path() + "/run-pid";
    // The row's commands, then the run in the background, its PID in a
    // file for the test to meet it under way; then its status (the shell's
    // own note of a signal kept out) and what is left in /var/lock.
    const std::string script = std::string("holder=$1 trace=$2 strace=$3 run_pid=$4; shift 4; ") +
                               c.before + " && { " + run +
                               " & echo \"$!\" >\"$run_pid\"; wait \"$!\" 2>/dev/null; }; " +
                               "echo \"status $?\"; LC_ALL=C ls -A /var/lock";
    std::vector<std::string> command = {device.port(), "/bin/sh", "-c",   script, "sh",
                                        holder_pid,    trace,     STRACE, run_pid};
    const ReachableCopy copy(c.as_another_user ? SHIPPED_PROBE : "");
    for (const std::string& word :
         testing_support::target_command(c.as_another_user ? copy.path() : SHIPPED_PROBE)) {
        command.push_back(word);
    }
    Process shell(WITH_TTYS3, command, elsewhere.path());
    pid_t pid = 0;
    const auto started = [&] {
        const std::string text = file_text(run_pid);
        pid = text.empty() || text.back() != '\n' ? 0 : std::stoi(text);
        return pid > 0;
    };
    if (c.meanwhile != nullptr) {
        ASSERT_TRUE(eventually(started)) << "the run never started";
        RunUnderWay run{pid, lock_folder_of(pid), trace, holder};
        c.meanwhile(run);
        if (HasFatalFailure() && testing_support::parent_of(pid) == shell.pid()) {
            // Not yet waited for, perhaps stopped: it ends here.
            kill(pid, SIGKILL);
        }
    }
    Finished done = shell.finish();
    // The names the listing shows with the run's PID, with PID instead.
    if (started()) {
        const std::string own = "." + std::to_string(pid) + ".";
        for (std::size_t at = 0; (at = done.output.find(own, at)) != std::string::npos;) {
            done.output.replace(at, own.size(), ".PID.");
        }
    }
    // The port's exclusive mode (TIOCGEXCL) is off again.
    EXPECT_FALSE(device.port_held()) << "the port is still held";
    const Record record = device.stop();

    EXPECT_EQ(done.output, c.output);
    EXPECT_EQ(record.at("received"), c.received);
    if (c.cause_call != nullptr) {
        if (!traceable) {
            GTEST_SKIP() << "its cause unseen: needs strace, tracing the program itself (not "
                            "under an emulator)";
        }
        // strace, which the shell does not wait for, may still be writing.
        eventually([&] { return file_text(trace).find(refusal_printed) != std::string::npos; });
        expect_cause(file_text(trace), c.cause_call, c.cause_answer, holder_pid);
    }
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

using testing_support::FoundLock;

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
    const std::string name = testing_support::found_lock_name(c, terminal);
    const std::string lock = folder.path() + "/" + name;
    // A live process not the run's own (the test), or one that has ended.
    const pid_t holder = c.live ? getpid() : testing_support::dead_pid();
    ASSERT_TRUE(testing_support::write_file(lock, hdb(holder)));

    const Finished probe = run_probe(folder.path());
    Record record = device.stop();
    if (c.live) {
        EXPECT_EQ(probe.output, "CreateFile() failed\n");
        EXPECT_EQ(probe.status, 255);
        EXPECT_EQ(lock_files(folder.path()), name) << "the lock is left as found";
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

INSTANTIATE_TEST_SUITE_P(Locks, FoundLockTest, ::testing::ValuesIn(testing_support::found_locks()),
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
