// The ending signals on their own, with a release of the test's choosing: it
// runs first, and the process still ends by the signal.
#include "kernel32_posix/ending_signals.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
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

TEST(EndingSignalsTest, ReleaseRunsFirstAndTheSignalStillEndsTheProcess) {
    for (const int number : {SIGTERM, SIGHUP, SIGINT}) {
        int released[2];
        ASSERT_EQ(pipe(released), 0);
        std::fflush(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::signal(number, SIG_DFL);
            released_to = released[1];
            kernel32_posix::catch_ending_signals(note_release);
            raise(number);
            std::_Exit(2);
        }
        close(released[1]);
        char mark = 0;
        EXPECT_EQ(read(released[0], &mark, 1), 1) << strsignal(number);
        EXPECT_EQ(mark, 'r') << strsignal(number);
        close(released[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == number) << strsignal(number);
    }
}

} // namespace
