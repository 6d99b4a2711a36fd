// What a pseudo-terminal cannot show, shown through link-time seams (this
// test is linked with --wrap for open, open64, their FORTIFY forms __open_2
// and __open64_2, read, close, ioctl (and __ioctl_time64) and tcsetattr): a real port without
// carrier, a real port whose carrier dropped, one that refuses exclusive
// mode, whether the port is opened at all and closed while its locks still
// cover it, and each write of its settings.
#include "case_names.hpp"
#include "found_locks.hpp"
#include "lock_fixtures.hpp"
#include "open_wraps.hpp"
#include "pty_port.hpp"
#include "tcsetattr_wrap.hpp"

#include <cstdint>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// The linker's names for a wrapped call and the call itself (--wrap).
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" int __real___open_2(const char* path, int flags);
extern "C" int __real___open64_2(const char* path, int flags);
extern "C" ssize_t __real_read(int fd, void* buffer, size_t size);
extern "C" int __real_close(int fd);
extern "C" int __real_ioctl(int fd, unsigned long request, ...);

namespace {

using testing_support::PrintTo; // NOLINT(misc-unused-using-decls): gtest finds it by ADL
using testing_support::PtyPort;

// The port as the stand-in built for tests finds COM4.
constexpr const char* port_name = "./ttyS3";

// A modem line without carrier: an open of the port that may block waits for
// carrier, for ever, so the seam notes the wait and fails the open instead.
// Other files, such as the port's lock files, open as they are.
bool line_without_carrier = false;
bool open_waited_for_carrier = false;
// The opens of the port the seam saw, whichever of the two calls made them.
int port_opens = 0;

// A port whose carrier dropped: the next read on it returns empty-handed
// while the terminal still answers tcgetattr().
int carrier_drops_on = -1;

// While a test watches, the closes of the port's terminal and the writes of
// its settings, other than on the test's own descriptor of it.
bool watching = false;
dev_t watched_terminal = 0;
int watched_exception = -1;
int port_closes = 0;
std::string locks_at_port_close;
int settings_writes = 0;
// A terminal that refuses exclusive mode, as one whose line hung up right
// after the open does.
bool exclusive_mode_refused = false;

bool is_watched(int fd) {
    struct stat file{};
    return watching && fd != watched_exception && fstat(fd, &file) == 0 && S_ISCHR(file.st_mode) &&
           file.st_rdev == watched_terminal;
}

// Whether the seam fails this open, counting the port's.
bool open_fails(const char* path, int flags) {
    if (std::strcmp(path, port_name) == 0) {
        ++port_opens;
        if (line_without_carrier && (flags & O_NONBLOCK) == 0) {
            open_waited_for_carrier = true;
            errno = EIO;
            return true;
        }
    }
    return false;
}

} // namespace

int testing_support::seam_open(int (*real)(const char*, int, ...), const char* path, int flags,
                               mode_t mode) {
    return open_fails(path, flags) ? -1 : real(path, flags, mode);
}

// What a hardened build (FORTIFY) calls for an open whose flags it cannot
// see at compile time: the same open, checked for a missing mode.
extern "C" int __wrap___open_2(const char* path, int flags) {
    return open_fails(path, flags) ? -1 : __real___open_2(path, flags);
}

extern "C" int __wrap___open64_2(const char* path, int flags) {
    return open_fails(path, flags) ? -1 : __real___open64_2(path, flags);
}

extern "C" ssize_t __wrap_read(int fd, void* buffer, size_t size) {
    if (fd == carrier_drops_on) {
        carrier_drops_on = -1;
        return 0;
    }
    return __real_read(fd, buffer, size);
}

extern "C" int __wrap_close(int fd) {
    if (is_watched(fd)) {
        ++port_closes;
        locks_at_port_close = testing_support::lock_files(".");
    }
    return __real_close(fd);
}

namespace {

int seam_ioctl(int (*real)(int, unsigned long, ...), int fd, unsigned long request, va_list rest) {
    void* const argument = va_arg(rest, void*);
    if (exclusive_mode_refused && request == TIOCEXCL && is_watched(fd)) {
        exclusive_mode_refused = false;
        errno = EIO;
        return -1;
    }
    return real(fd, request, argument);
}

} // namespace

extern "C" int __wrap_ioctl(int fd, unsigned long request, ...) {
    va_list rest;
    va_start(rest, request);
    const int result = seam_ioctl(__real_ioctl, fd, request, rest);
    va_end(rest);
    return result;
}

// Where time_t is 64 bits on a 32-bit target (_TIME_BITS=64, the default of
// Debian 13's armhf and armel compilers), the C library's header routes
// every ioctl() to __ioctl_time64: the seam wraps that symbol too.
#ifdef __USE_TIME64_REDIRECTS
extern "C" int __real___ioctl_time64(int fd, unsigned long request, ...);

extern "C" int __wrap___ioctl_time64(int fd, unsigned long request, ...) {
    va_list rest;
    va_start(rest, request);
    const int result = seam_ioctl(__real___ioctl_time64, fd, request, rest);
    va_end(rest);
    return result;
}
#endif
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

void testing_support::seen_tcsetattr(int fd, int /*actions*/, const termios& /*settings*/,
                                     int /*result*/, int /*error*/) {
    if (is_watched(fd)) {
        ++settings_writes;
    }
}

namespace {

int descriptor(HANDLE port) {
    return static_cast<int>(reinterpret_cast<std::intptr_t>(port));
}

class SeamTest : public PtyPort {
  protected:
    void SetUp() override {
        PtyPort::SetUp();
        struct stat terminal{};
        ASSERT_EQ(fstat(port_, &terminal), 0);
        watched_terminal = terminal.st_rdev;
        watched_exception = port_;
    }
    void TearDown() override {
        line_without_carrier = false;
        open_waited_for_carrier = false;
        port_opens = 0;
        carrier_drops_on = -1;
        watching = false;
        watched_exception = -1;
        port_closes = 0;
        locks_at_port_close.clear();
        settings_writes = 0;
        exclusive_mode_refused = false;
        PtyPort::TearDown();
    }
};

TEST_F(SeamTest, OpenDoesNotWaitForCarrier) {
    line_without_carrier = true;
    const HANDLE port = open_com4();
    line_without_carrier = false;
    EXPECT_EQ(port_opens, 1) << "the seam never saw the port's open";
    EXPECT_FALSE(open_waited_for_carrier) << "the open would wait for carrier for ever";
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    const int flags = fcntl(descriptor(port), F_GETFL);
    EXPECT_EQ(flags & O_NONBLOCK, 0) << "transfers after the open must block";
    EXPECT_TRUE(CloseHandle(port));
}

struct EmptyRead {
    const char* name;
    cc_t vmin;
    cc_t vtime;
    BOOL result; // a time-out succeeds with count 0; a dropped line fails
};

const EmptyRead empty_reads[] = {
    {"vmin_0_time_out", 0, 5, TRUE},
    {"vmin_0_no_wait", 0, 0, TRUE},
    {"vmin_1_carrier_dropped", 1, 0, FALSE},
    {"vmin_6_carrier_dropped", 6, 3, FALSE},
};

class EmptyReadTest : public SeamTest, public ::testing::WithParamInterface<EmptyRead> {};

// An empty read is a time-out only where VMIN is 0.
TEST_P(EmptyReadTest, TimeOutOnlyAtVmin0) {
    const EmptyRead& c = GetParam();
    termios t = settings();
    t.c_cc[VMIN] = c.vmin;
    t.c_cc[VTIME] = c.vtime;
    set(t);
    const HANDLE port = open_com4();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    carrier_drops_on = descriptor(port);
    char byte = 0;
    DWORD count = 99;
    EXPECT_EQ(ReadFile(port, &byte, 1, &count, nullptr), c.result);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(carrier_drops_on, -1) << "the read never reached the terminal";
    EXPECT_TRUE(CloseHandle(port));
}

INSTANTIATE_TEST_SUITE_P(Lines, EmptyReadTest, ::testing::ValuesIn(empty_reads),
                         testing_support::case_name);

using testing_support::FoundLock;

class LockCheckedBeforeOpenTest : public SeamTest,
                                  public ::testing::WithParamInterface<FoundLock> {};

// The locks are checked before the port is opened: the open alone raises DTR
// and RTS, and a board that resets on DTR resets under the program that
// locked it.
TEST_P(LockCheckedBeforeOpenTest, PortNeverOpened) {
    const testing_support::LiveProcess holder;
    ASSERT_GT(holder.pid(), 0);
    const std::string lock = testing_support::found_lock_name(GetParam(), port_path_);
    ASSERT_TRUE(testing_support::write_file(lock, testing_support::hdb(holder.pid())));

    EXPECT_EQ(open_com4(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(port_opens, 0) << "the port was opened before its locks were checked";
    EXPECT_EQ(lock_files(), lock) << "the lock is left as found, and nothing else";

    std::remove(lock.c_str());
    const HANDLE port = open_com4();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    EXPECT_EQ(port_opens, 1) << "the seam never saw the port's open";
    EXPECT_TRUE(CloseHandle(port));
}

INSTANTIATE_TEST_SUITE_P(Locks, LockCheckedBeforeOpenTest,
                         ::testing::ValuesIn(testing_support::live_found_locks()),
                         testing_support::case_name);

// The ways an open port is closed again.
enum class Way : std::uint8_t {
    close_handle,
    held_by_flock,          // elsewhere, found only once the port is open
    exclusive_mode_refused, // once the port is held
};

struct PortClose {
    const char* name;
    Way way;
};

const PortClose port_closes_cases[] = {
    {"close_handle", Way::close_handle},
    {"open_refused_for_a_flock_elsewhere", Way::held_by_flock},
    {"open_refused_for_exclusive_mode", Way::exclusive_mode_refused},
};

class PortCloseTest : public SeamTest, public ::testing::WithParamInterface<PortClose> {};

// The lock files cover the port until it is closed: given back first, they
// leave a moment in which a program that goes by the lock files alone
// (minicom, cu) opens the port beside this one.
TEST_P(PortCloseTest, LocksOutlastThePort) {
    const Way way = GetParam().way;
    int holder = -1;
    HANDLE port = INVALID_HANDLE_VALUE;
    if (way == Way::held_by_flock) {
        holder = open(port_path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    } else if (way == Way::close_handle) {
        port = open_com4();
        ASSERT_NE(port, INVALID_HANDLE_VALUE);
    }
    exclusive_mode_refused = way == Way::exclusive_mode_refused;

    watching = true;
    if (way == Way::close_handle) {
        EXPECT_TRUE(CloseHandle(port));
    } else {
        EXPECT_EQ(open_com4(), INVALID_HANDLE_VALUE);
    }
    watching = false;
    EXPECT_FALSE(exclusive_mode_refused) << "the seam never refused exclusive mode";
    ASSERT_EQ(port_closes, 1) << "the seam never saw the port closed";
    EXPECT_NE(locks_at_port_close.find("LCK..ttyS3"), std::string::npos)
        << "the locks were given back before the port was closed: " << locks_at_port_close;
    EXPECT_EQ(lock_files(), "") << "given back after the close";
    if (holder >= 0) {
        close(holder);
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, PortCloseTest, ::testing::ValuesIn(port_closes_cases),
                         testing_support::case_name);

struct FirstTransfers {
    const char* name;
    bool found_in_binary_mode; // as a run before leaves the port
    bool read;                 // the transfers are reads, else writes
    int settings_writes;
};

const FirstTransfers first_transfers[] = {
    {"writes_on_a_port_in_binary_mode", true, false, 0},
    {"reads_on_a_port_in_binary_mode", true, true, 0},
    {"writes_on_a_cooked_port", false, false, 1},
    {"reads_on_a_cooked_port", false, true, 1},
};

class FirstTransfersTest : public SeamTest, public ::testing::WithParamInterface<FirstTransfers> {};

// Each write of the settings costs a USB adapter a request: a caller that
// never sets the line gets binary mode written once, and only where the port
// is not in it already.
TEST_P(FirstTransfersTest, WriteTheSettingsOnlyWhereBinaryModeIsMissing) {
    const FirstTransfers& c = GetParam();
    termios t = settings();
    if (c.found_in_binary_mode) {
        cfmakeraw(&t);
    } else {
        make_cooked();
        t = settings();
    }
    // Reads that return at once, with what there is.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    set(t);
    const HANDLE port = open_com4();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);

    watching = true;
    for (int transfer = 0; transfer < 2; ++transfer) {
        char byte = '?';
        DWORD count = 0;
        EXPECT_TRUE(c.read ? ReadFile(port, &byte, 1, &count, nullptr)
                           : WriteFile(port, &byte, 1, &count, nullptr));
    }
    watching = false;
    EXPECT_EQ(settings_writes, c.settings_writes);
    EXPECT_TRUE(CloseHandle(port));
}

INSTANTIATE_TEST_SUITE_P(Ports, FirstTransfersTest, ::testing::ValuesIn(first_transfers),
                         testing_support::case_name);

} // namespace
