// Runs started together against a stale lock, and a run stopped in the
// middle of taking it over while another takes it: whoever holds the port
// holds its lock files, and no run removes a lock it did not judge stale.
#include "case_names.hpp"
#include "lock_fixtures.hpp"
#include "processes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace {

using testing_support::Finished;
using testing_support::Folder;
using testing_support::hdb;
using testing_support::PrintTo; // NOLINT(misc-unused-using-decls): gtest finds it by ADL
using testing_support::Process;
using testing_support::read_file;
using testing_support::Simulator;
using testing_support::write_file;

// A device that never answers, on a line whose reads never time out: the
// run that gets the port holds it until it is ended.
const std::vector<std::string> silent_device = {"--silent"};
// Four started at a time, 400 times here; 200 under an emulator (a board's
// build under qemu-user), where each start takes ten times as long.
const std::string starts = std::string(TARGET_EMULATOR).empty() ? "400" : "200";
constexpr const char* together = "4";
constexpr auto race_deadline = std::chrono::seconds(120);

std::vector<std::string> race_command(const std::string& folder, const std::string& port,
                                      const std::vector<std::string>& program) {
    std::vector<std::string> command = testing_support::target_command(LOCK_RACE);
    command.insert(command.end(), {folder, port, starts, together});
    command.insert(command.end(), program.begin(), program.end());
    return command;
}

TEST(LockRaceTest, StartsTogetherAgainstAStaleLock) {
    Folder folder;
    Simulator device(folder.path(), silent_device);
    Process race(race_command(folder.path(), folder.path() + "/ttyS3",
                              testing_support::target_command(PROBE)),
                 folder.path());
    const Finished done = race.finish(race_deadline);
    device.stop();
    EXPECT_EQ(done.status, 0) << done.output;
}

// The same with the shipped program, its port /dev/ttyS3 locked in
// /var/lock, in a private mount namespace.
TEST(LockRaceTest, ShippedProgramStartsTogetherAgainstAStaleLock) {
    Folder scratch;
    const Finished check = Process(WITH_TTYS3, {"--check"}, scratch.path()).finish();
    if (check.status != 0) {
        GTEST_SKIP() << "our own /dev/ttyS3 (tools/with-ttyS3): "
                     << check.output.substr(0, check.output.find('\n'));
    }
    Folder folder;
    Simulator device(folder.path(), silent_device);
    std::vector<std::string> command =
        race_command("/var/lock", "/dev/ttyS3", testing_support::target_command(SHIPPED_PROBE));
    command.insert(command.begin(), device.port());
    Process race(WITH_TTYS3, command, scratch.path());
    const Finished done = race.finish(race_deadline);
    device.stop();
    EXPECT_EQ(done.status, 0) << done.output;
}

// What happens while the first run is stopped just before it removes the
// stale lock, and what the first run then does.
struct Meanwhile {
    const char* name;
    bool another_run; // or else another program takes the lock over
    std::string first_output;
};

const Meanwhile meanwhile_cases[] = {
    // Runs take a stale lock over one at a time: the second finds it being
    // taken, and the first gets the port.
    {"another_run_starts", true, ""},
    // minicom and its kind remove it and make their own: the first run
    // leaves that lock alone and finds the port held.
    {"another_program_takes_it_over", false, "CreateFile() failed\n"},
};

class StoppedTakeOverTest : public ::testing::TestWithParam<Meanwhile> {};

TEST_P(StoppedTakeOverTest, NoRunRemovesALockMadeAfterItsCheck) {
    const Meanwhile& c = GetParam();
    Folder folder;
    Simulator device(folder.path(), silent_device);
    const std::string lock = folder.path() + "/LCK..ttyS3";
    write_file(lock, hdb(testing_support::dead_pid()));
    std::vector<std::string> stopping = {"/usr/bin/env", "KERNEL32_POSIX_STOP_AT=removing"};
    for (const std::string& word : testing_support::target_command(PROBE)) {
        stopping.push_back(word);
    }
    Process first(stopping, folder.path());
    ASSERT_TRUE(first.waits_at("do_signal_stop", std::chrono::seconds(5)))
        << "the run never stopped before the removal";

    std::string other_lock;
    const testing_support::LiveProcess other_program;
    if (c.another_run) {
        const Finished second =
            Process(testing_support::target_command(PROBE), folder.path()).finish();
        EXPECT_EQ(second.output, "CreateFile() failed\n");
        EXPECT_EQ(second.status, 255);
    } else {
        ASSERT_EQ(unlink(lock.c_str()), 0);
        other_lock = hdb(other_program.pid());
        write_file(lock, other_lock);
    }
    first.signal(SIGCONT);
    if (c.another_run) {
        ASSERT_TRUE(first.waits_at("wait_woken", std::chrono::seconds(5)))
            << "the first run never held the port";
        EXPECT_TRUE(device.port_held());
        first.signal(SIGTERM);
    }
    const Finished done = first.finish();
    EXPECT_EQ(done.output, c.first_output);
    if (c.another_run) {
        EXPECT_EQ(done.signal, SIGTERM);
        EXPECT_EQ(testing_support::lock_files(folder.path()), "");
    } else {
        EXPECT_EQ(done.status, 255);
        EXPECT_EQ(read_file(lock), other_lock) << "the other program's lock is gone";
        EXPECT_EQ(testing_support::lock_files(folder.path()), "LCK..ttyS3");
    }
    device.stop();
}

INSTANTIATE_TEST_SUITE_P(Meanwhile, StoppedTakeOverTest, ::testing::ValuesIn(meanwhile_cases),
                         testing_support::case_name);

} // namespace
