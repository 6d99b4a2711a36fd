// The held ports: each slot given back on close, the most a program holds,
// exclusive use ended by the process's exit, calls on anything but a held
// port refused; and what a held port's descriptor does to the rest of the
// process: it never takes a standard stream's number, children do not
// inherit it, and while it is held the ending signals release it first.
#include "case_names.hpp"
#include "comm_port_fixture.hpp"
#include "ending_signal_cases.hpp"
#include "kernel32_posix/held_ports.hpp"
#include "processes.hpp"
#include "pty_port.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <pty.h>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using testing_support::PrintTo; // NOLINT(misc-unused-using-decls): gtest finds it by ADL
using testing_support::PtyPort;

int descriptor(HANDLE port) {
    return static_cast<int>(reinterpret_cast<std::intptr_t>(port));
}

struct Stream {
    const char* name;
    std::vector<int> closed;
};

// With two closed, the port's descriptor is moved past both: above 2, not
// merely off the number it got.
const Stream streams[] = {{"stdin", {STDIN_FILENO}},
                          {"stdout", {STDOUT_FILENO}},
                          {"stderr", {STDERR_FILENO}},
                          {"stdin_and_stderr", {STDIN_FILENO, STDERR_FILENO}}};

// Whether a child started now, through exec, finds `fd` open.
bool child_inherits(int fd) {
    const std::string check = "test -e /proc/self/fd/" + std::to_string(fd);
    return testing_support::Process("/bin/sh", {"-c", check}, ".").finish().status == 0;
}

class ClosedStreamPortTest : public PtyPort, public ::testing::WithParamInterface<Stream> {};

// The port never takes the number of a closed standard stream.
TEST_P(ClosedStreamPortTest, NeverTakesItsNumber) {
    std::vector<std::pair<int, int>> saved;
    for (const int stream : GetParam().closed) {
        saved.emplace_back(stream, fcntl(stream, F_DUPFD_CLOEXEC, 10));
        ASSERT_GE(saved.back().second, 0);
    }
    for (const int stream : GetParam().closed) {
        close(stream);
    }
    const HANDLE port = open_com4();
    // Put the streams back before anything can print.
    bool streams_back = true;
    for (const auto& [stream, copy] : saved) {
        streams_back = dup2(copy, stream) == stream && streams_back;
        close(copy);
    }
    ASSERT_TRUE(streams_back);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    EXPECT_GT(descriptor(port), STDERR_FILENO);
    // The move off the stream's number keeps the port from children.
    ASSERT_TRUE(child_inherits(port_)) << "the test's own descriptor, without close-on-exec";
    EXPECT_FALSE(child_inherits(descriptor(port)));
    const bool visible = !exclusive_mode_hidden();
    EXPECT_TRUE(!visible || port_exclusive());
    EXPECT_TRUE(CloseHandle(port));
    EXPECT_TRUE(!visible || !port_exclusive());
}

INSTANTIATE_TEST_SUITE_P(Streams, ClosedStreamPortTest, ::testing::ValuesIn(streams),
                         testing_support::case_name);

TEST_F(PtyPort, ChildrenDoNotInheritThePort) {
    const HANDLE port = open_com4();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    const int flags = fcntl(descriptor(port), F_GETFD);
    EXPECT_NE(flags & FD_CLOEXEC, 0);
    EXPECT_TRUE(CloseHandle(port));
}

TEST_F(PtyPort, TwoPortsAtOnce) {
    int master = -1;
    int other = -1;
    ASSERT_EQ(openpty(&master, &other, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(symlink(ttyname(other), "ttyS4"), 0);
    const HANDLE com4 = open_com4();
    const HANDLE com5 = CreateFileA("\\\\.\\COM5", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(com4, INVALID_HANDLE_VALUE);
    ASSERT_NE(com5, INVALID_HANDLE_VALUE);
    DWORD count = 0;
    EXPECT_TRUE(WriteFile(com4, "4", 1, &count, nullptr));
    EXPECT_TRUE(WriteFile(com5, "5", 1, &count, nullptr));
    EXPECT_EQ(receive(1), "4");
    char byte = 0;
    EXPECT_EQ(read(master, &byte, 1), 1);
    EXPECT_EQ(byte, '5');
    EXPECT_TRUE(CloseHandle(com4));
    EXPECT_TRUE(CloseHandle(com5));
    unlink("ttyS4");
    close(master);
    close(other);
}

TEST_F(PtyPort, OpensAndClosesFarMoreOftenThanItHasSlots) {
    for (int i = 0; i < 200; ++i) {
        const HANDLE port = open_com4();
        ASSERT_NE(port, INVALID_HANDLE_VALUE) << "open " << i;
        ASSERT_TRUE(CloseHandle(port)) << "close " << i;
    }
}

// The action in place for a signal, as a handler address or SIG_DFL/SIG_IGN.
void (*action_of(int number))(int) {
    struct sigaction action{};
    sigaction(number, nullptr, &action);
    return action.sa_handler;
}

void own_handler(int) {}

// Sets a signal's action for one test and puts the old one back after it.
class SignalActionTest : public PtyPort {
  protected:
    void set_action(int number, void (*handler)(int)) {
        struct sigaction action{};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        struct sigaction old{};
        ASSERT_EQ(sigaction(number, &action, &old), 0);
        saved_.push_back({number, old});
    }
    void TearDown() override {
        for (const auto& [number, action] : saved_) {
            sigaction(number, &action, nullptr);
        }
        PtyPort::TearDown();
    }

  private:
    std::vector<std::pair<int, struct sigaction>> saved_;
};

TEST_F(SignalActionTest, EndingSignalsAreTakenOverOnlyWhileAPortIsHeld) {
    const int defaults[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2};
    for (const int number : defaults) {
        set_action(number, SIG_DFL);
    }
    const HANDLE port = open_com4();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    for (const int number : defaults) {
        EXPECT_NE(action_of(number), SIG_DFL) << strsignal(number);
    }
    EXPECT_TRUE(CloseHandle(port));
    for (const int number : defaults) {
        EXPECT_EQ(action_of(number), SIG_DFL) << strsignal(number);
    }
}

TEST_F(SignalActionTest, EveryHoldTakesOverTheSignalsAgain) {
    set_action(SIGTERM, SIG_DFL);
    for (int hold = 1; hold <= 3; ++hold) {
        const HANDLE port = open_com4();
        ASSERT_NE(port, INVALID_HANDLE_VALUE);
        EXPECT_NE(action_of(SIGTERM), SIG_DFL) << "hold " << hold;
        EXPECT_TRUE(CloseHandle(port));
        EXPECT_EQ(action_of(SIGTERM), SIG_DFL) << "after hold " << hold;
    }
}

TEST_F(SignalActionTest, IgnoredAndHandledSignalsAreLeftAlone) {
    set_action(SIGHUP, SIG_IGN);
    set_action(SIGUSR1, own_handler);
    const HANDLE port = open_com4();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    EXPECT_EQ(action_of(SIGHUP), SIG_IGN);
    EXPECT_EQ(action_of(SIGUSR1), own_handler);
    // What the process installs while the port is held stays after it.
    set_action(SIGUSR2, own_handler);
    EXPECT_TRUE(CloseHandle(port));
    EXPECT_EQ(action_of(SIGHUP), SIG_IGN);
    EXPECT_EQ(action_of(SIGUSR1), own_handler);
    EXPECT_EQ(action_of(SIGUSR2), own_handler);
}

TEST_F(SignalActionTest, TakenOverUntilTheLastPortIsClosed) {
    int master = -1;
    int other = -1;
    ASSERT_EQ(openpty(&master, &other, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(symlink(ttyname(other), "ttyS4"), 0);
    set_action(SIGTERM, SIG_DFL);
    const HANDLE com4 = open_com4();
    const HANDLE com5 = CreateFileA("\\\\.\\COM5", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(com5, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(com4));
    EXPECT_NE(action_of(SIGTERM), SIG_DFL) << "COM5 is still held";
    EXPECT_TRUE(CloseHandle(com5));
    EXPECT_EQ(action_of(SIGTERM), SIG_DFL);
    unlink("ttyS4");
    close(master);
    close(other);
}

void ignore_signal(int /*number*/) {}

// Whether a handler installed for `number` reads back as installed: false
// where the process's sigaction itself loses it.
bool handler_reads_back(int number) {
    struct sigaction handler{};
    handler.sa_handler = ignore_signal;
    sigemptyset(&handler.sa_mask);
    struct sigaction back{};
    return sigaction(number, &handler, nullptr) != 0 ||
           (sigaction(number, nullptr, &back) == 0 && back.sa_handler == ignore_signal);
}

class EndingSignalPortTest : public PtyPort,
                             public ::testing::WithParamInterface<testing_support::EndingSignal> {};

TEST_P(EndingSignalPortTest, SignalReleasesAHeldPortAndStillEndsTheProcess) {
    const int number = GetParam().number;
    int held[2];
    ASSERT_EQ(pipe(held), 0);
    testing_support::Child child([&] {
        std::signal(number, SIG_DFL);
        const HANDLE port = open_com4();
        // 'u': the signal could not be taken over, which only an emulator
        // that keeps it for itself excuses; 'r': this process cannot read
        // back any handler it installs for it.
        char mark = port == INVALID_HANDLE_VALUE ? 'n' : action_of(number) == SIG_DFL ? 'u' : 'y';
        if (mark == 'u' && !handler_reads_back(number)) {
            mark = 'r';
        }
        if (write(held[1], &mark, 1) != 1) {
            return 2;
        }
        pause();
        return 3;
    });
    close(held[1]);
    char mark = 0;
    EXPECT_EQ(read(held[0], &mark, 1), 1);
    close(held[0]);
    // Ended, and its lock files cleared as a person would after SIGKILL.
    const auto kill_it = [&] {
        child.signal(SIGKILL);
        child.wait();
        remove_lock_files();
    };
    if (mark == 'r' && !TESTS_UNDER_EMULATOR) {
        kill_it();
        // GCC 16's libasan does so for signal 64 (SIGRTMIN+30 with glibc),
        // while the same program without ASan reads it back right.
        GTEST_SKIP() << GetParam().name << ": this process's sigaction reads back SIG_DFL right "
                     << "after installing a handler for it (GCC 16's libasan does so for signal "
                     << "64), so whether the port's release took it over cannot be seen";
    }
    if ((mark == 'u' || mark == 'r') && TESTS_UNDER_EMULATOR) {
        kill_it();
        GTEST_SKIP() << GetParam().name << " is the emulator's own: the program cannot take it";
    }
    EXPECT_EQ(mark, 'y');
    EXPECT_NE(lock_files(), "");
    const bool visible = !exclusive_mode_hidden();
    EXPECT_TRUE(!visible || port_exclusive());

    // Ended whatever happens, so that it cannot outlive the test.
    if (kill(child.pid(), number) != 0) {
        const int error = errno;
        kill_it();
        if (TESTS_UNDER_EMULATOR) {
            GTEST_SKIP() << GetParam().name << " cannot be sent here: the emulator has no such "
                         << "signal (" << strerror(error) << ")";
        }
        FAIL() << "kill: " << strerror(error);
    }
    int status = 0;
    if (!child.waited_within(std::chrono::seconds(5), status)) {
        kill_it();
        if (TESTS_UNDER_EMULATOR) {
            GTEST_SKIP() << GetParam().name << " never reached the program: the emulator keeps it";
        }
        FAIL() << GetParam().name << " did not end the process within 5 s";
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == number) << "status " << status;
    EXPECT_TRUE(!visible || !port_exclusive()) << "exclusive mode left on";
    EXPECT_EQ(lock_files(), "") << "lock files left";
}

INSTANTIATE_TEST_SUITE_P(Signals, EndingSignalPortTest,
                         ::testing::ValuesIn(testing_support::every_ending_signal()),
                         testing_support::case_name);

using testing_support::CommPortTest;

// A pseudo-terminal published as ttyS<number - 1> in the working directory,
// where the stand-in built for tests finds COM<number>.
class ExtraPort {
  public:
    explicit ExtraPort(unsigned number) : link_("ttyS" + std::to_string(number - 1)) {
        if (openpty(&master_, &port_, nullptr, nullptr, nullptr) == 0) {
            terminal_ = ttyname(port_);
            published_ = symlink(terminal_.c_str(), link_.c_str()) == 0;
        }
        com_ = "\\\\.\\COM" + std::to_string(number);
    }
    ExtraPort(const ExtraPort&) = delete;
    ExtraPort& operator=(const ExtraPort&) = delete;
    ~ExtraPort() {
        unlink(link_.c_str());
        close(master_);
        close(port_);
    }
    bool published() const { return published_; }
    HANDLE open_com() const {
        return CreateFileA(com_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    }
    bool exclusive() const {
        int exclusive = 0;
        return ioctl(port_, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
    }
    // Whether a lock file for either of its names is in the working directory.
    bool locked() const {
        const std::string resolved = "LCK.." + terminal_.substr(terminal_.rfind('/') + 1);
        return access(("LCK.." + link_).c_str(), F_OK) == 0 || access(resolved.c_str(), F_OK) == 0;
    }

  private:
    std::string link_;
    std::string com_;
    std::string terminal_;
    int master_ = -1;
    int port_ = -1;
    bool published_ = false;
};

// Handles that a test failing half-way still closes, so that the held ports
// it leaves do not fill the slots for the tests after it.
struct ClosedAtTheEnd {
    std::vector<HANDLE> handles;
    ~ClosedAtTheEnd() {
        for (const HANDLE handle : handles) {
            CloseHandle(handle);
        }
    }
};

// Every slot of the held ports, the last one too, is found again: each port
// of a program that holds as many as it can gets its locks and exclusive mode
// back on its close. One more is refused and leaves nothing.
TEST_F(CommPortTest, EveryPortOfTheMostItHoldsIsGivenBackOnClose) {
    constexpr unsigned count = kernel32_posix::max_held_ports;
    const bool visible = !exclusive_mode_hidden();
    std::vector<std::unique_ptr<ExtraPort>> ports;
    // COM5 on, beside the fixture's COM4, and one more than fits.
    for (unsigned number = 5; number <= 4 + count; ++number) {
        ports.push_back(std::make_unique<ExtraPort>(number));
        ASSERT_TRUE(ports.back()->published());
    }
    ClosedAtTheEnd held;
    const HANDLE com4 = open_com4();
    ASSERT_NE(com4, INVALID_HANDLE_VALUE);
    for (unsigned i = 0; i + 1 < count; ++i) {
        const HANDLE port = ports[i]->open_com();
        ASSERT_NE(port, INVALID_HANDLE_VALUE) << "port " << i + 2 << " of " << count;
        held.handles.push_back(port);
    }
    const ExtraPort& one_more = *ports.back();
    EXPECT_EQ(one_more.open_com(), INVALID_HANDLE_VALUE) << "more ports than slots";
    EXPECT_FALSE(one_more.locked());
    EXPECT_FALSE(visible && one_more.exclusive());

    EXPECT_TRUE(CloseHandle(com4));
    EXPECT_TRUE(!visible || !port_exclusive());
    for (unsigned i = 0; i + 1 < count; ++i) {
        ASSERT_TRUE(!visible || ports[i]->exclusive()) << "port " << i + 2 << " before its close";
        EXPECT_TRUE(CloseHandle(held.handles[i])) << "port " << i + 2 << " of " << count;
        EXPECT_FALSE(ports[i]->locked()) << "port " << i + 2 << " of " << count;
        EXPECT_FALSE(visible && ports[i]->exclusive()) << "port " << i + 2 << " of " << count;
    }
    held.handles.clear();
    EXPECT_EQ(lock_files(), "");
}

TEST_F(CommPortTest, ProcessExitEndsExclusiveUseOfAPortLeftOpen) {
    if (exclusive_mode_hidden()) {
        GTEST_SKIP() << exclusive_mode_hidden_reason;
    }
    int opened[2];
    int go_on[2];
    ASSERT_EQ(pipe(opened), 0);
    ASSERT_EQ(pipe(go_on), 0);
    testing_support::Child child([&] {
        // Like a failed run: the port stays open until the process ends.
        const char held = open_com4() != INVALID_HANDLE_VALUE ? 'y' : 'n';
        char ignored = 0;
        if (write(opened[1], &held, 1) != 1 || read(go_on[0], &ignored, 1) < 0) {
            std::_Exit(2);
        }
        std::exit(255);
        return 255;
    });
    char held = 0;
    ASSERT_EQ(read(opened[0], &held, 1), 1);
    EXPECT_EQ(held, 'y');
    EXPECT_TRUE(port_exclusive());
    EXPECT_EQ(open_com4(), INVALID_HANDLE_VALUE) << "the child holds the port";
    ASSERT_EQ(write(go_on[1], "x", 1), 1);
    const int status = child.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << "status " << status;
    for (int fd : {opened[0], opened[1], go_on[0], go_on[1]}) {
        close(fd);
    }

    EXPECT_FALSE(port_exclusive());
    const HANDLE port = open_com4();
    EXPECT_NE(port, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(port));
}

TEST_F(CommPortTest, CallsOnAnythingButAnOpenPortFail) {
    const HANDLE closed = open_com4();
    ASSERT_TRUE(CloseHandle(closed));
    const HANDLE not_ports[] = {INVALID_HANDLE_VALUE, closed,
                                reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(port_)),
                                nullptr};
    for (HANDLE handle : not_ports) {
        DCB dcb{};
        char byte = 'x';
        DWORD count = 0;
        EXPECT_FALSE(GetCommState(handle, &dcb));
        EXPECT_FALSE(SetCommState(handle, &dcb));
        EXPECT_FALSE(WriteFile(handle, &byte, 1, &count, nullptr));
        EXPECT_FALSE(ReadFile(handle, &byte, 1, &count, nullptr));
        EXPECT_FALSE(CloseHandle(handle));
    }
    EXPECT_EQ(receive(1, 50), "") << "nothing reached the line";
}

} // namespace
