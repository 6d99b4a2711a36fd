// CreateFileA and CloseHandle on pseudo-terminals: the opens refused, a port
// held elsewhere, its lock files found live or stale, exclusive use.
#include "case_names.hpp"
#include "comm_port_fixture.hpp"
#include "found_locks.hpp"
#include "lock_fixtures.hpp"
#include "processes.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <ostream>
#include <pty.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using testing_support::CommPortTest;
using testing_support::PrintTo; // NOLINT(misc-unused-using-decls): gtest finds it by ADL
using testing_support::PtyPort;

// In the order of CreateFileA's arguments, which its rows read as.
struct OpenCase { // NOLINT(clang-analyzer-optin.performance.Padding)
    const char* name;
    const char* file;
    DWORD access;
    DWORD share;
    bool security;
    DWORD disposition;
    DWORD flags;
    bool template_file;
    // The cause, as errno tells it (the program itself fetches no error
    // code): 0 where the arguments alone refuse the open, before any call.
    int error = 0;
};

constexpr DWORD read_write = GENERIC_READ | GENERIC_WRITE;
constexpr const char* com4 = "\\\\.\\COM4";

const OpenCase refused_opens[] = {
    // Nothing at COM5's names, ./COM5 or ./ttyS4, in the test's folder.
    {"another_port", "\\\\.\\COM5", read_write, 0, false, OPEN_EXISTING, 0, false, ENOENT},
    {"plain_name", "COM4", read_write, 0, false, OPEN_EXISTING, 0, false},
    {"shared_for_reading", com4, read_write, 1, false, OPEN_EXISTING, 0, false},
    {"shared_for_writing", com4, read_write, 2, false, OPEN_EXISTING, 0, false},
    {"create_always", com4, read_write, 0, false, 2, 0, false},
    {"open_always", com4, read_write, 0, false, 4, 0, false},
    {"overlapped", com4, read_write, 0, false, OPEN_EXISTING, 0x40000000, false},
    {"no_access", com4, 0, 0, false, OPEN_EXISTING, 0, false},
    {"all_access", com4, 0x10000000, 0, false, OPEN_EXISTING, 0, false},
    {"security_attributes", com4, read_write, 0, true, OPEN_EXISTING, 0, false},
    {"template", com4, read_write, 0, false, OPEN_EXISTING, 0, true},
};

class CommPortOpenTest : public CommPortTest, public ::testing::WithParamInterface<OpenCase> {};

// Refuses what it cannot do, and leaves nothing behind.
TEST_P(CommPortOpenTest, Refused) {
    const OpenCase& c = GetParam();
    int token = 0;
    const int descriptors = open_descriptors();
    errno = 0;
    const HANDLE port = CreateFileA(
        c.file, c.access, c.share,
        c.security ? reinterpret_cast<LPSECURITY_ATTRIBUTES>(&token) : nullptr, c.disposition,
        c.flags, c.template_file ? reinterpret_cast<HANDLE>(&token) : nullptr);
    const int error = errno;
    EXPECT_EQ(port, INVALID_HANDLE_VALUE);
    EXPECT_EQ(error, c.error) << "refused for another cause: " << std::strerror(error);
    EXPECT_EQ(open_descriptors(), descriptors);
    if (!exclusive_mode_hidden()) {
        EXPECT_FALSE(port_exclusive());
    }
    const HANDLE proper = open_com4();
    EXPECT_NE(proper, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(proper));
}

INSTANTIATE_TEST_SUITE_P(Arguments, CommPortOpenTest, ::testing::ValuesIn(refused_opens),
                         testing_support::case_name);

TEST_F(CommPortTest, OpenNeedsAnExistingTerminal) {
    const char* const targets[] = {nullptr, "/dev/null", "/"};
    for (const char* target : targets) {
        unlink("ttyS3");
        if (target != nullptr) {
            ASSERT_EQ(symlink(target, "ttyS3"), 0);
        }
        const int descriptors = open_descriptors();
        EXPECT_EQ(open_com4(), INVALID_HANDLE_VALUE) << (target ? target : "no device");
        EXPECT_EQ(open_descriptors(), descriptors);
    }
}

// The port as the "another_handle" holder holds it, to close at the end.
HANDLE held_handle = INVALID_HANDLE_VALUE;

struct Holder {
    const char* name;
    int (*take)(const std::string& path); // returns the descriptor to release, or -1
};

const Holder holders[] = {
    {"another_handle",
     [](const std::string&) {
         held_handle = PtyPort::open_com4();
         return held_handle == INVALID_HANDLE_VALUE ? -1 : -2;
     }},
    {"flock_holder",
     [](const std::string& path) {
         const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
         return flock(fd, LOCK_EX | LOCK_NB) == 0 ? fd : -1;
     }},
    {"exclusive_mode_holder",
     [](const std::string& path) {
         const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
         return ioctl(fd, TIOCEXCL) == 0 ? fd : -1;
     }},
};

class CommPortHolderTest : public CommPortTest, public ::testing::WithParamInterface<Holder> {};

// A port held elsewhere cannot be opened.
TEST_P(CommPortHolderTest, HeldElsewhere) {
    if (std::string(GetParam().name) == "exclusive_mode_holder" && geteuid() == 0 &&
        exclusive_mode_hidden()) {
        GTEST_SKIP() << exclusive_mode_hidden_reason << ", and root opens the port all the same";
    }
    const int held = GetParam().take(port_path_);
    ASSERT_NE(held, -1);
    const int descriptors = open_descriptors();
    EXPECT_EQ(open_com4(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(open_descriptors(), descriptors);
    if (held >= 0) {
        ioctl(held, TIOCNXCL);
        close(held);
        const HANDLE port = open_com4();
        EXPECT_NE(port, INVALID_HANDLE_VALUE);
        CloseHandle(port);
    } else {
        EXPECT_TRUE(CloseHandle(held_handle));
    }
}

INSTANTIATE_TEST_SUITE_P(Holders, CommPortHolderTest, ::testing::ValuesIn(holders),
                         testing_support::case_name);

using testing_support::FoundLock;

class CreateFileLockTest : public CommPortTest, public ::testing::WithParamInterface<FoundLock> {
  protected:
    // The lock's name under the name opened, or under the resolved one.
    std::string lock_name(bool resolved) const {
        return testing_support::found_lock_name(
            {.name = "", .under_resolved_name = resolved, .live = false}, port_path_);
    }
};

// A live lock keeps the port closed, the line untouched; a stale one is
// replaced, and the port held under both its names.
TEST_P(CreateFileLockTest, HonoursALiveLockAndReplacesAStaleOne) {
    const FoundLock& c = GetParam();
    const std::string found = lock_name(c.under_resolved_name);
    const std::string other = lock_name(!c.under_resolved_name);
    // A live process not the test's own (its parent), or one that has ended.
    const pid_t holder = c.live ? getppid() : testing_support::dead_pid();
    ASSERT_TRUE(testing_support::write_file(found, testing_support::hdb(holder)));
    make_cooked();
    const termios before = settings();
    const int descriptors = open_descriptors();

    const HANDLE port = open_com4();
    if (c.live) {
        EXPECT_EQ(port, INVALID_HANDLE_VALUE);
        // Never opened: the line is as it was, binary mode never set.
        const termios after = settings();
        EXPECT_TRUE(testing_support::same_fields(after, before));
        EXPECT_EQ(open_descriptors(), descriptors);
        EXPECT_EQ(lock_files(), found) << "the lock is left as found, and nothing else";
        std::remove(found.c_str());
        return;
    }
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    // Both names are locked while the port is held, in the HDB form, and
    // nothing else is there.
    const std::string locks = lock_files();
    EXPECT_EQ(locks.size(), found.size() + 1 + other.size()) << locks;
    for (const std::string& name : {found, other}) {
        EXPECT_EQ(testing_support::read_file(name), testing_support::hdb(getpid())) << name;
    }
    EXPECT_TRUE(CloseHandle(port));
    EXPECT_EQ(lock_files(), "") << "given back on close";
}

INSTANTIATE_TEST_SUITE_P(Locks, CreateFileLockTest,
                         ::testing::ValuesIn(testing_support::found_locks()),
                         testing_support::case_name);

// SIGKILL leaves the locks of a run that held the port; the next open finds
// them stale.
TEST_F(CommPortTest, LocksLeftBySigkillAreStaleForTheNextOpen) {
    int opened[2];
    ASSERT_EQ(pipe(opened), 0);
    testing_support::Child child([&] {
        const char held = open_com4() != INVALID_HANDLE_VALUE ? 'y' : 'n';
        if (write(opened[1], &held, 1) != 1) {
            return 2;
        }
        pause();
        return 3;
    });
    close(opened[1]);
    char held = 0;
    ASSERT_EQ(read(opened[0], &held, 1), 1);
    close(opened[0]);
    EXPECT_EQ(held, 'y');
    child.signal(SIGKILL);
    const int status = child.wait();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    const std::string left = lock_files();
    EXPECT_NE(left, "") << "SIGKILL cannot be caught";
    // What a pseudo-terminal keeps after SIGKILL, cleared as root would.
    ioctl(port_, TIOCNXCL);

    const HANDLE port = open_com4();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    EXPECT_EQ(lock_files().size(), left.size()) << "the same two names, locked again";
    EXPECT_TRUE(CloseHandle(port));
}

TEST_F(CommPortTest, CloseEndsExclusiveUse) {
    if (exclusive_mode_hidden()) {
        GTEST_SKIP() << exclusive_mode_hidden_reason;
    }
    const HANDLE port = open_com4();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(port_exclusive());
    EXPECT_TRUE(CloseHandle(port));
    EXPECT_FALSE(port_exclusive());
    const HANDLE again = open_com4();
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(again));
}

} // namespace
