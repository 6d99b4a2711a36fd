// What a pseudo-terminal cannot show, shown through link-time seams around
// open() and read() (this test is linked with --wrap=open,--wrap=read): a
// real port without carrier, and a real port whose carrier dropped.
#include "case_names.hpp"
#include "pty_port.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" int __real_open(const char* path, int flags, ...);
extern "C" ssize_t __real_read(int fd, void* buffer, size_t size);

namespace {

using testing_support::PrintTo;
using testing_support::PtyPort;

// A modem line without carrier: an open of the port that may block waits for
// carrier, for ever, so the seam notes the wait and fails the open instead.
// Other files, such as the port's lock files, open as they are.
bool line_without_carrier = false;
bool open_waited_for_carrier = false;

// A port whose carrier dropped: the next read on it returns empty-handed
// while the terminal still answers tcgetattr().
int carrier_drops_on = -1;

} // namespace

extern "C" int __wrap_open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0) {
        va_list rest;
        va_start(rest, flags);
        mode = va_arg(rest, mode_t);
        va_end(rest);
    }
    if (line_without_carrier && std::strcmp(path, "./ttyS3") == 0 && (flags & O_NONBLOCK) == 0) {
        open_waited_for_carrier = true;
        errno = EIO;
        return -1;
    }
    return __real_open(path, flags, mode);
}

extern "C" ssize_t __wrap_read(int fd, void* buffer, size_t size) {
    if (fd == carrier_drops_on) {
        carrier_drops_on = -1;
        return 0;
    }
    return __real_read(fd, buffer, size);
}

namespace {

class SeamTest : public PtyPort {
  protected:
    void TearDown() override {
        line_without_carrier = false;
        open_waited_for_carrier = false;
        carrier_drops_on = -1;
        PtyPort::TearDown();
    }
};

TEST_F(SeamTest, OpenDoesNotWaitForCarrier) {
    line_without_carrier = true;
    const HANDLE port = open_com4();
    line_without_carrier = false;
    EXPECT_FALSE(open_waited_for_carrier) << "the open would wait for carrier for ever";
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    const int flags = fcntl(static_cast<int>(reinterpret_cast<std::intptr_t>(port)), F_GETFL);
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
    carrier_drops_on = static_cast<int>(reinterpret_cast<std::intptr_t>(port));
    char byte = 0;
    DWORD count = 99;
    EXPECT_EQ(ReadFile(port, &byte, 1, &count, nullptr), c.result);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(carrier_drops_on, -1) << "the read never reached the terminal";
    EXPECT_TRUE(CloseHandle(port));
}

INSTANTIATE_TEST_SUITE_P(Lines, EmptyReadTest, ::testing::ValuesIn(empty_reads),
                         testing_support::case_name);

} // namespace
