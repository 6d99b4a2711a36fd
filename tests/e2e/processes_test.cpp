// The harness's own ends: a program it ends, past its deadline or at the end
// of a test, takes everything it started with it (tests/support/processes).
#include "case_names.hpp"
#include "processes.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using testing_support::Folder;
using testing_support::Process;

// Whether process `pid` is gone (or a zombie, ended and not yet reaped by
// whoever it was handed to) within `limit`.
bool ends_within(pid_t pid, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string field;
        // pid, (name), state: names here have no spaces.
        if (!(stat >> field >> field >> field) || field == "Z") {
            return true;
        }
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A program that starts another, prints the other's PID and waits for ever.
struct Starter {
    const char* name;
    std::vector<std::string> command;
    // Where the program waits once it passes a signal on (its wait
    // channel), or "" where it passes none.
    const char* waits_in = "";
};

const Starter starters[] = {
    {.name = "shell_job", .command = {"/bin/sh", "-c", "sleep 600 & echo $!; wait"}},
    // As a test runs a device without a bound of its own.
    {.name = "under_timeout",
     .command = {"/usr/bin/timeout", "600", "/bin/sh", "-c", "echo $$; exec sleep 600"}},
};

using testing_support::PrintTo; // NOLINT(misc-unused-using-decls): gtest finds it by ADL

class EndedProcessTest : public ::testing::TestWithParam<Starter> {
  protected:
    Folder folder_;
};

TEST_P(EndedProcessTest, PastItsDeadlineEndsWhatItStarted) {
    pid_t started = 0;
    {
        Process program(GetParam().command, folder_.path());
        started = std::stoi(program.first_line());
        ASSERT_GT(started, 0);
        EXPECT_NONFATAL_FAILURE(program.finish(std::chrono::milliseconds(200)),
                                "still running after 200 ms");
        // Checked here, before the destructor could end it instead.
        const bool ended = ends_within(started, std::chrono::seconds(30));
        EXPECT_TRUE(ended) << "process " << started << " outlived the program that started it";
        if (!ended) {
            kill(started, SIGKILL);
        }
    }
}

TEST_P(EndedProcessTest, DroppedEndsWhatItStarted) {
    pid_t started = 0;
    {
        Process program(GetParam().command, folder_.path());
        started = std::stoi(program.first_line());
        ASSERT_GT(started, 0);
    }
    const bool ended = ends_within(started, std::chrono::seconds(30));
    EXPECT_TRUE(ended) << "process " << started << " outlived the program that started it";
    if (!ended) {
        kill(started, SIGKILL);
    }
}

// A test program that dies (ended by CTest past its time) takes the program
// it started with it, and what that program passes the signal on to (as
// timeout(1) passes it to its command): here a child of the test stands for
// the test program. It dies once timeout waits for its command, as a test
// past its time does: Debian 12's timeout (coreutils 9.1) takes a signal
// between starting its command and noting its PID as its own end, and
// passes nothing on (seen with the starter's core kept busy).
const Starter ended_with_the_test[] = {
    {.name = "program", .command = {"/bin/sh", "-c", "echo $$; exec sleep 600"}},
    {.name = "under_timeout",
     .command = {"/usr/bin/timeout", "600", "/bin/sh", "-c", "echo $$; exec sleep 600"},
     .waits_in = "sigsuspend"},
};

class EndedWithTheTestTest : public ::testing::TestWithParam<Starter> {};

TEST_P(EndedWithTheTestTest, EndsWhenTheTestProgramDies) {
    Folder folder;
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    std::fflush(nullptr);
    const pid_t test_program = fork();
    ASSERT_GE(test_program, 0);
    if (test_program == 0) {
        close(pipe_ends[0]);
        Process program(GetParam().command, folder.path());
        const std::string line = program.first_line() + "\n";
        if ((*GetParam().waits_in != '\0' &&
             !program.waits_at(GetParam().waits_in, std::chrono::seconds(30))) ||
            write(pipe_ends[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            std::_Exit(2);
        }
        kill(getpid(), SIGKILL); // no destructor runs
    }
    close(pipe_ends[1]);
    char buffer[32] = {};
    const ssize_t got = read(pipe_ends[0], buffer, sizeof buffer - 1);
    close(pipe_ends[0]);
    waitpid(test_program, nullptr, 0);
    ASSERT_GT(got, 0);
    const pid_t started = std::stoi(buffer);
    const bool ended = ends_within(started, std::chrono::seconds(30));
    EXPECT_TRUE(ended) << "process " << started << " outlived the test program";
    if (!ended) {
        kill(started, SIGKILL);
    }
}

INSTANTIATE_TEST_SUITE_P(Starters, EndedWithTheTestTest, ::testing::ValuesIn(ended_with_the_test),
                         testing_support::case_name);

// A child running code of the test's (Child) ends as a program does: past
// its deadline or dropped, with what it started.
TEST(ChildTest, PastItsDeadlineOrDroppedEndsWhatItStarted) {
    for (const bool dropped : {false, true}) {
        int pipe_ends[2];
        ASSERT_EQ(pipe(pipe_ends), 0);
        pid_t started = 0;
        {
            testing_support::Child child([&] {
                const pid_t grandchild = fork();
                if (grandchild == 0) {
                    pause();
                    std::_Exit(0);
                }
                if (write(pipe_ends[1], &grandchild, sizeof grandchild) !=
                    static_cast<ssize_t>(sizeof grandchild)) {
                    return 2;
                }
                pause();
                return 3;
            });
            ASSERT_EQ(read(pipe_ends[0], &started, sizeof started),
                      static_cast<ssize_t>(sizeof started));
            if (!dropped) {
                EXPECT_NONFATAL_FAILURE(child.wait(std::chrono::milliseconds(200)),
                                        "still running after 200 ms");
                const bool ended = ends_within(started, std::chrono::seconds(30));
                EXPECT_TRUE(ended) << "process " << started << " outlived its child's deadline";
                if (!ended) {
                    kill(started, SIGKILL);
                }
            }
        }
        close(pipe_ends[0]);
        close(pipe_ends[1]);
        if (dropped) {
            const bool ended = ends_within(started, std::chrono::seconds(30));
            EXPECT_TRUE(ended) << "process " << started << " outlived the child that started it";
            if (!ended) {
                kill(started, SIGKILL);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Starters, EndedProcessTest, ::testing::ValuesIn(starters),
                         testing_support::case_name);

} // namespace
