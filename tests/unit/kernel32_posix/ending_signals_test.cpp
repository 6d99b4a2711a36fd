// The ending signals on their own, with a release of the test's choosing: it
// runs first, and the process still ends by the signal.
#include "kernel32_posix/ending_signals.hpp"
#include "processes.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int released_to = -1;

void note_release() {
    const char mark = 'r';
    if (write(released_to, &mark, 1) != 1) {
        _exit(3);
    }
}

// Runs `end` in a child whose ending signals release first, `number` among
// them, and returns its wait status once it has ended; `released` tells
// whether the release ran.
int status_of_child_ended_by(int number, void (*end)(), bool& released) {
    int pipe_ends[2];
    EXPECT_EQ(pipe(pipe_ends), 0);
    testing_support::Child child([&] {
        std::signal(number, SIG_DFL);
        released_to = pipe_ends[1];
        kernel32_posix::catch_ending_signals(note_release);
        end();
        return 2;
    });
    close(pipe_ends[1]);
    char mark = 0;
    released = read(pipe_ends[0], &mark, 1) == 1 && mark == 'r';
    close(pipe_ends[0]);
    return child.wait();
}

// SIGABRT comes from outside (systemd's watchdog, timeout -s ABRT) as the
// others do.
TEST(EndingSignalsTest, ReleaseRunsFirstAndTheSignalStillEndsTheProcess) {
    static int number = 0;
    for (const int each : {SIGTERM, SIGHUP, SIGINT, SIGABRT}) {
        number = each;
        bool released = false;
        const int status = status_of_child_ended_by(number, [] { raise(number); }, released);
        EXPECT_TRUE(released) << strsignal(number);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == number) << strsignal(number);
    }
}

// Why a core dump cannot be seen here, or nullptr where the kernel writes a
// core file into the working directory of a process that may have one.
const char* core_dump_unseen() {
    if (TESTS_UNDER_EMULATOR) {
        return "qemu-user writes the program's core itself, then ends by the signal without one";
    }
    std::ifstream pattern_file("/proc/sys/kernel/core_pattern");
    std::string pattern;
    std::getline(pattern_file, pattern);
    if (pattern.empty() || pattern[0] == '|' || pattern.find('/') != std::string::npos) {
        return "the kernel hands core dumps to a program or writes them to a folder of its own";
    }
    rlimit limit{};
    if (getrlimit(RLIMIT_CORE, &limit) != 0 || limit.rlim_max == 0) {
        return "this process may not dump core (its hard limit is 0)";
    }
    return nullptr;
}

// abort() too ends the process after the release, and the core dump of the
// default action stays.
TEST(EndingSignalsTest, AbortStillDumpsCoreAfterTheRelease) {
    // Static, as the child's function reads it.
    static char folder[] = "/tmp/ending-signals.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    static const char* core_folder = folder;
    static const char* unseen = nullptr;
    unseen = core_dump_unseen();
    bool released = false;
    const int status = status_of_child_ended_by(
        SIGABRT,
        [] {
            rlimit limit{};
            getrlimit(RLIMIT_CORE, &limit);
            limit.rlim_cur = unseen == nullptr ? limit.rlim_max : 0;
            if (setrlimit(RLIMIT_CORE, &limit) != 0 || chdir(core_folder) != 0) {
                std::_Exit(4);
            }
            std::abort();
        },
        released);
    std::filesystem::remove_all(folder);
    EXPECT_TRUE(released);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << "status " << status;
    if (unseen != nullptr) {
        GTEST_SKIP() << "the core dump is not checked: " << unseen;
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WCOREDUMP(status)) << "no core dump";
}

} // namespace
