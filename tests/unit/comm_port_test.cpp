// The stand-in's comm calls against real pseudo-terminals (its writes of the
// settings seen through a wrap of tcsetattr, for a refused setting's cause).
#include "case_names.hpp"
#include "found_locks.hpp"
#include "kernel32_posix/held_ports.hpp"
#include "kernel_speeds.hpp"
#include "lock_fixtures.hpp"
#include "pty_port.hpp"
#include "tcsetattr_wrap.hpp"
#include "termios_fields.hpp"

#include <cstdint>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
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

// While a test watches, the writes of the line's settings (this test is
// linked with --wrap=tcsetattr): how many, the last one, and its errno.
bool watching_writes = false;
int writes_seen = 0;
termios last_written{};
int last_write_error = 0;

} // namespace

void testing_support::seen_tcsetattr(int /*fd*/, int /*actions*/, const termios& settings,
                                     int /*result*/, int error) {
    if (watching_writes) {
        ++writes_seen;
        last_written = settings;
        last_write_error = error;
    }
}

namespace {

using testing_support::PrintTo; // NOLINT(misc-unused-using-decls): gtest finds it by ADL

using testing_support::PtyPort;

class CommPortTest : public PtyPort {
  protected:
    std::string read_all(HANDLE port, std::size_t count) {
        std::string bytes(count, '\0');
        std::size_t got = 0;
        while (got < count) {
            DWORD n = 0;
            if (ReadFile(port, bytes.data() + got, static_cast<DWORD>(count - got), &n, nullptr) ==
                    FALSE ||
                n == 0) {
                break;
            }
            got += n;
        }
        bytes.resize(got);
        return bytes;
    }
};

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
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const char held = open_com4() != INVALID_HANDLE_VALUE ? 'y' : 'n';
        if (write(opened[1], &held, 1) != 1) {
            std::_Exit(2);
        }
        pause();
        std::_Exit(3);
    }
    close(opened[1]);
    char held = 0;
    ASSERT_EQ(read(opened[0], &held, 1), 1);
    close(opened[0]);
    EXPECT_EQ(held, 'y');
    kill(child, SIGKILL);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    const std::string left = lock_files();
    EXPECT_NE(left, "") << "SIGKILL cannot be caught";
    // What a pseudo-terminal keeps after SIGKILL, cleared as root would.
    ioctl(port_, TIOCNXCL);

    const HANDLE port = open_com4();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    EXPECT_EQ(lock_files().size(), left.size()) << "the same two names, locked again";
    EXPECT_TRUE(CloseHandle(port));
}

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

TEST_F(CommPortTest, ProcessExitEndsExclusiveUseOfAPortLeftOpen) {
    if (exclusive_mode_hidden()) {
        GTEST_SKIP() << exclusive_mode_hidden_reason;
    }
    int opened[2];
    int go_on[2];
    ASSERT_EQ(pipe(opened), 0);
    ASSERT_EQ(pipe(go_on), 0);
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Like a failed run: the port stays open until the process ends.
        const char held = open_com4() != INVALID_HANDLE_VALUE ? 'y' : 'n';
        char ignored = 0;
        if (write(opened[1], &held, 1) != 1 || read(go_on[0], &ignored, 1) < 0) {
            std::_Exit(2);
        }
        std::exit(255);
    }
    char held = 0;
    ASSERT_EQ(read(opened[0], &held, 1), 1);
    EXPECT_EQ(held, 'y');
    EXPECT_TRUE(port_exclusive());
    EXPECT_EQ(open_com4(), INVALID_HANDLE_VALUE) << "the child holds the port";
    ASSERT_EQ(write(go_on[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 255);
    for (int fd : {opened[0], opened[1], go_on[0], go_on[1]}) {
        close(fd);
    }

    EXPECT_FALSE(port_exclusive());
    const HANDLE port = open_com4();
    EXPECT_NE(port, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(port));
}

// What another program may have left on the line; a pseudo-terminal always
// carries 8 data bits without parity, so those cannot be made distinctive.
termios distinctive(termios t) {
    cfsetospeed(&t, B19200);
    cfsetispeed(&t, B19200);
    t.c_cflag |= CSTOPB | CRTSCTS | CLOCAL | HUPCL;
    t.c_iflag |= IXON | IXOFF | IXANY | INPCK | IGNBRK | ICRNL;
    t.c_oflag |= OPOST | ONLCR;
    t.c_lflag |= ECHO | ICANON | ISIG | IEXTEN;
    t.c_cc[VSTART] = 0x01;
    t.c_cc[VSTOP] = 0x02;
    t.c_cc[VINTR] = 0x18;
    t.c_cc[VEOF] = 0x19;
    t.c_cc[VMIN] = 3;
    t.c_cc[VTIME] = 7;
    return t;
}

// `t` as binary mode leaves it: every flag that changes bytes off.
termios in_binary_mode(termios t) {
    t.c_iflag &= ~static_cast<tcflag_t>(BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag |= CREAD;
    return t;
}

bool same(const termios& a, const termios& b) {
    return testing_support::same_fields(a, b);
}

// The four fields the run changes.
void ask_for_the_runs_settings(DCB& dcb) {
    dcb.BaudRate = 9600;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
}

TEST_F(CommPortTest, SettingTheLineChangesOnlySpeedAndFraming) {
    set(distinctive(settings()));
    const termios found = settings();
    const HANDLE port = open_com4();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);

    DCB dcb{};
    ASSERT_TRUE(GetCommState(port, &dcb));
    EXPECT_EQ(dcb.DCBlength, sizeof(DCB));
    EXPECT_EQ(dcb.BaudRate, 19200u);
    EXPECT_EQ(dcb.StopBits, TWOSTOPBITS);
    EXPECT_EQ(dcb.fOutxCtsFlow, 1u);
    EXPECT_EQ(dcb.fRtsControl, static_cast<DWORD>(RTS_CONTROL_HANDSHAKE));
    EXPECT_EQ(dcb.fOutX, 1u);
    EXPECT_EQ(dcb.fInX, 1u);
    EXPECT_EQ(dcb.fParity, 1u);
    EXPECT_EQ(dcb.fBinary, 1u);
    EXPECT_EQ(dcb.XonChar, 0x01);
    EXPECT_EQ(dcb.XoffChar, 0x02);

    ask_for_the_runs_settings(dcb);
    ASSERT_TRUE(SetCommState(port, &dcb));

    const termios now = settings();
    // Binary transfer, set with the line...
    EXPECT_EQ(now.c_iflag, found.c_iflag & ~static_cast<tcflag_t>(ICRNL));
    EXPECT_EQ(now.c_oflag, found.c_oflag & ~static_cast<tcflag_t>(OPOST));
    EXPECT_EQ(now.c_lflag, found.c_lflag & ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN));
    // ... and the four settings; flow control and time-outs as found.
    // (Both speeds, which glibc 2.42 and later also encode in CIBAUD, are
    // checked below.)
    constexpr auto speeds = static_cast<tcflag_t>(CBAUD | CIBAUD);
    EXPECT_EQ(now.c_cflag & ~speeds, found.c_cflag & ~(speeds | static_cast<tcflag_t>(CSTOPB)));
    EXPECT_EQ(cfgetospeed(&now), B9600);
    EXPECT_EQ(cfgetispeed(&now), B9600);
    EXPECT_EQ(std::memcmp(now.c_cc, found.c_cc, sizeof now.c_cc), 0);
    EXPECT_TRUE(CloseHandle(port));
}

// The settings read describe the port in binary mode, as a caller sees it
// from the open on: applied, they change that alone, and then nothing.
TEST_F(CommPortTest, ApplyingTheSettingsReadChangesOnlyBinaryMode) {
    set(distinctive(settings()));
    const termios found = settings();
    const HANDLE port = open_com4();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    for (int time = 1; time <= 2; ++time) {
        DCB dcb{};
        ASSERT_TRUE(GetCommState(port, &dcb));
        ASSERT_TRUE(SetCommState(port, &dcb));
        EXPECT_TRUE(same(settings(), in_binary_mode(found))) << "applied " << time << " times";
    }
    EXPECT_TRUE(CloseHandle(port));
}

// Each write of the settings costs a USB adapter a request: the open writes
// none, and a port nothing was done with is left exactly as it was found.
TEST_F(CommPortTest, PortOpenedAndClosedUntouchedIsLeftAsFound) {
    set(distinctive(settings()));
    const termios found = settings();
    const HANDLE port = open_com4();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(same(settings(), found)) << "after the open";
    DCB dcb{};
    ASSERT_TRUE(GetCommState(port, &dcb));
    EXPECT_EQ(dcb.fBinary, 1u);
    EXPECT_TRUE(CloseHandle(port));
    EXPECT_TRUE(same(settings(), found)) << "after the close";
}

// The first call after the open that puts the port into binary mode.
enum class First : std::uint8_t { write, read, set_line };

struct FirstCall {
    const char* name;
    First call;
};

const FirstCall first_calls[] = {
    {"write", First::write}, {"read", First::read}, {"set_comm_state", First::set_line}};

class CommPortFirstCallTest : public CommPortTest,
                              public ::testing::WithParamInterface<FirstCall> {};

// A port found cooked moves bytes unchanged once the line is set, and for a
// caller that never sets it, from its first transfer, read or write. Binary
// mode is set once: the line is not checked again on every transfer.
TEST_P(CommPortFirstCallTest, SetsBinaryModeOnce) {
    make_cooked(); // VMIN 1, VTIME 0
    const termios found = settings();
    const HANDLE port = open_com4();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    DWORD count = 0;
    if (GetParam().call == First::write) {
        ASSERT_TRUE(WriteFile(port, "\n\x03", 2, &count, nullptr));
        EXPECT_EQ(receive(3, 100), "\n\x03") << "no CR added before the LF";
    } else if (GetParam().call == First::read) {
        // Sent once the read waits: what reaches a cooked line is cooked as
        // it arrives.
        std::thread device([this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            send("\r");
        });
        char byte = 0;
        const BOOL read = ReadFile(port, &byte, 1, &count, nullptr);
        device.join();
        ASSERT_TRUE(read);
        EXPECT_EQ(std::string(&byte, count), "\r") << "not turned into LF";
    } else {
        DCB dcb{};
        ASSERT_TRUE(GetCommState(port, &dcb));
        ASSERT_TRUE(SetCommState(port, &dcb));
    }
    ASSERT_TRUE(same(settings(), in_binary_mode(found)));

    // Another program makes the line cooked again: the next transfer leaves
    // it so.
    make_cooked();
    ASSERT_TRUE(WriteFile(port, "\n", 1, &count, nullptr));
    EXPECT_EQ(receive(3, 100), "\r\n");
    EXPECT_TRUE(CloseHandle(port));
}

INSTANTIATE_TEST_SUITE_P(Calls, CommPortFirstCallTest, ::testing::ValuesIn(first_calls),
                         testing_support::case_name);

// As `stty start undef stop undef` leaves a line.
void flow_characters_undefined(termios& t) {
    t.c_cc[VSTART] = 0;
    t.c_cc[VSTOP] = 0;
}

TEST_F(CommPortTest, LineFoundWithUndefinedFlowCharactersTakesTheRunsSettings) {
    termios t = distinctive(settings());
    flow_characters_undefined(t);
    set(t);
    const HANDLE port = open_com4();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    DCB dcb{};
    ASSERT_TRUE(GetCommState(port, &dcb));
    EXPECT_EQ(dcb.XonChar, 0);
    EXPECT_EQ(dcb.XoffChar, 0);
    ask_for_the_runs_settings(dcb);
    EXPECT_TRUE(SetCommState(port, &dcb));
    const termios now = settings();
    EXPECT_EQ(cfgetospeed(&now), B9600);
    EXPECT_EQ(now.c_cc[VSTART], 0) << "the line keeps its characters";
    EXPECT_EQ(now.c_cc[VSTOP], 0);
    EXPECT_TRUE(CloseHandle(port));
}

// What a refused write of the settings leaves of the line.
enum class Left : std::uint8_t {
    as_found,
    in_binary_mode, // the one part of the write the port took
    partly_changed, // the port took the rest of the change
};

// Why SetCommState() refused, as the seam around tcsetattr() sees it.
constexpr const char* before_any_write = "refused before any write";
constexpr const char* not_kept = "written, not kept by the terminal";

struct RefusedSetting {
    const char* name;
    void (*change)(DCB&);
    Left left;
    const char* cause;
    void (*found)(termios&) = nullptr; // the line before the open, when not the default
};

const RefusedSetting refused_settings[] = {
    {"speed_without_termios_rate", [](DCB& d) { d.BaudRate = 14400; }, Left::as_found,
     before_any_write},
    // A pseudo-terminal carries only 8 data bits without parity. Asked for
    // them, tcsetattr() succeeds with the rest of the write (binary mode,
    // on a port found cooked, and anything else asked), and only reading
    // the settings back tells.
    {"seven_data_bits", [](DCB& d) { d.ByteSize = 7; }, Left::in_binary_mode, not_kept},
    {"even_parity", [](DCB& d) { d.Parity = EVENPARITY; }, Left::in_binary_mode, not_kept},
    {"seven_data_bits_with_xon_xoff",
     [](DCB& d) {
         d.ByteSize = 7;
         d.fInX = TRUE;
     },
     Left::partly_changed, not_kept},
    // Windows refuses equal XON and XOFF characters, flow control on or not.
    {"equal_xon_and_xoff_characters", [](DCB& d) { d.XonChar = d.XoffChar; }, Left::as_found,
     before_any_write},
    {"equal_xon_and_xoff_characters_with_xon_xoff",
     [](DCB& d) {
         d.fOutX = TRUE;
         d.fInX = TRUE;
         d.XonChar = d.XoffChar;
     },
     Left::as_found, before_any_write},
    // Equal characters that match only one of the line's, its START, are
    // not what was found.
    {"equal_characters_matching_only_the_lines_start", [](DCB& d) { d.XoffChar = d.XonChar; },
     Left::as_found, before_any_write},
    // Equal characters the line holds may be handed back, but no others.
    {"other_equal_on_a_line_found_undefined",
     [](DCB& d) {
         d.XonChar = 0x05;
         d.XoffChar = 0x05;
     },
     Left::as_found, before_any_write, flow_characters_undefined},
};

class CommPortRefusedTest : public CommPortTest,
                            public ::testing::WithParamInterface<RefusedSetting> {
  protected:
    void TearDown() override {
        watching_writes = false;
        writes_seen = 0;
        last_write_error = 0;
        CommPortTest::TearDown();
    }
    // What the seam saw of the settings' writes since it began to watch.
    std::string cause_seen() const {
        if (writes_seen == 0) {
            return before_any_write;
        }
        if (last_write_error != 0) {
            return std::string("tcsetattr: ") + std::strerror(last_write_error);
        }
        return same(settings(), last_written) ? "written and kept" : not_kept;
    }
};

// Settings the port does not take fail, each for its own cause.
TEST_P(CommPortRefusedTest, Fails) {
    if (GetParam().found != nullptr) {
        termios t = settings();
        GetParam().found(t);
        set(t);
    }
    const HANDLE port = open_com4();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    const termios before = settings();
    DCB dcb{};
    ASSERT_TRUE(GetCommState(port, &dcb));
    DCB found = dcb;
    GetParam().change(dcb);
    watching_writes = true;
    EXPECT_FALSE(SetCommState(port, &dcb));
    EXPECT_EQ(cause_seen(), GetParam().cause) << "refused for another cause";
    if (GetParam().left != Left::partly_changed) {
        const termios left =
            GetParam().left == Left::in_binary_mode ? in_binary_mode(before) : before;
        EXPECT_TRUE(same(settings(), left));
    }
    if (GetParam().cause == before_any_write) {
        // The DCB as found is taken, in one write the seam sees: it was the
        // row's change that was refused, and a write would have shown.
        writes_seen = 0;
        EXPECT_TRUE(SetCommState(port, &found)) << "the DCB as found is refused too";
        EXPECT_EQ(writes_seen, 1) << "the seam saw no single write of the DCB as found";
    }
    EXPECT_TRUE(CloseHandle(port));
}

INSTANTIATE_TEST_SUITE_P(Settings, CommPortRefusedTest, ::testing::ValuesIn(refused_settings),
                         testing_support::case_name);

std::string every_byte() {
    std::string bytes;
    for (int b = 0; b < 256; ++b) {
        bytes += static_cast<char>(b);
    }
    return bytes;
}

// The device answers what was sent, as the run's does: what reaches a
// cooked line before the first transfer is cooked as it arrives.
TEST_F(CommPortTest, EveryByteValuePassesUnchangedOnAPortFoundCooked) {
    make_cooked();
    const HANDLE port = open_com4();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    const std::string bytes = every_byte();

    DWORD written = 0;
    ASSERT_TRUE(WriteFile(port, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    EXPECT_EQ(written, bytes.size());
    // Exactly what was written comes out: no CR added before LF.
    EXPECT_EQ(receive(bytes.size()), bytes);

    send(bytes);
    EXPECT_EQ(read_all(port, bytes.size()), bytes);
    EXPECT_EQ(receive(1, 100), "") << "no echo of what came in";
    EXPECT_TRUE(CloseHandle(port));
}

TEST_F(CommPortTest, EmptyReadIsATimeOutWhenThePortSetsNoMinimum) {
    const cc_t vtimes[] = {0, 1};
    for (cc_t vtime : vtimes) {
        termios t = settings();
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = vtime;
        set(t);
        const HANDLE port = open_com4();
        ASSERT_NE(port, INVALID_HANDLE_VALUE);
        char byte = 0;
        DWORD got = 99;
        EXPECT_TRUE(ReadFile(port, &byte, 1, &got, nullptr)) << "VTIME " << int{vtime};
        EXPECT_EQ(got, 0u);
        EXPECT_TRUE(CloseHandle(port));
    }
}

TEST_F(CommPortTest, ReadOnAHungUpLineFails) {
    termios t = settings();
    t.c_cc[VMIN] = 1;
    set(t);
    const HANDLE port = open_com4();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    hang_up();
    char byte = 0;
    DWORD got = 99;
    EXPECT_FALSE(ReadFile(port, &byte, 1, &got, nullptr));
    EXPECT_EQ(got, 0u);
    EXPECT_TRUE(CloseHandle(port));
}

TEST_F(CommPortTest, ReadWaitsForDataWhenThePortNeverTimesOut) {
    make_cooked(); // VMIN 1, VTIME 0
    const HANDLE port = open_com4();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    std::thread device([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        send("!");
    });
    char byte = 0;
    DWORD got = 0;
    EXPECT_TRUE(ReadFile(port, &byte, 1, &got, nullptr));
    device.join();
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(byte, '!');
    EXPECT_TRUE(CloseHandle(port));
}

TEST_F(CommPortTest, InputWaitingBeforeTheOpenIsRead) {
    const bool cooked_modes[] = {false, true};
    for (bool cooked : cooked_modes) {
        if (cooked) {
            make_cooked();
        } else {
            termios t = settings();
            cfmakeraw(&t);
            set(t);
        }
        send("stale");
        receive(5, 100); // what a cooked port echoed
        const HANDLE port = open_com4();
        ASSERT_NE(port, INVALID_HANDLE_VALUE);
        DCB dcb{};
        ASSERT_TRUE(GetCommState(port, &dcb));
        dcb.BaudRate = 9600;
        ASSERT_TRUE(SetCommState(port, &dcb));
        EXPECT_EQ(read_all(port, 5), "stale") << (cooked ? "cooked" : "raw");
        EXPECT_TRUE(CloseHandle(port));
    }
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

namespace {

TEST_F(CommPortTest, NullSettingsRecordFails) {
    const HANDLE port = open_com4();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(GetCommState(port, nullptr));
    EXPECT_FALSE(SetCommState(port, nullptr));
    EXPECT_TRUE(CloseHandle(port));
}

// Every rate the header names.
// How another program may have left the line's speeds: as B constants (stty,
// glibc before 2.42) or as numbers (BOTHER, as Wine 10 and glibc 2.42 set
// them), input and output alike or apart, one outside the DCB's table.
struct FoundSpeeds {
    const char* name;
    testing_support::SpeedEncoding encoding;
    unsigned input;
    unsigned output;
    DWORD read; // the DCB's BaudRate as found: 0 for a rate it cannot name
    // The input speed after the run's: 9600, but where the output was found
    // at 9600 already, when the line is kept exactly as it was (as store_dcb
    // keeps every member asked for as it reads).
    unsigned input_after = 9600;
};

using enum testing_support::SpeedEncoding;

const FoundSpeeds found_speeds[] = {
    {.name = "codes_19200", .encoding = codes, .input = 19200, .output = 19200, .read = 19200},
    {.name = "codes_input_apart", .encoding = codes, .input = 2400, .output = 19200, .read = 19200},
    {.name = "codes_9600_input_apart",
     .encoding = codes,
     .input = 4800,
     .output = 9600,
     .read = 9600,
     .input_after = 4800},
    {.name = "numbers_9600", .encoding = numbers, .input = 9600, .output = 9600, .read = 9600},
    {.name = "numbers_19200", .encoding = numbers, .input = 19200, .output = 19200, .read = 19200},
    {.name = "numbers_outside_the_table",
     .encoding = numbers,
     .input = 12345,
     .output = 12345,
     .read = 0},
    {.name = "numbers_input_apart",
     .encoding = numbers,
     .input = 4800,
     .output = 19200,
     .read = 19200},
};

class FoundSpeedsTest : public CommPortTest, public ::testing::WithParamInterface<FoundSpeeds> {};

// The speed is read as the line runs, whichever encoding set it, and the
// run's 9600 is the speed of both directions afterwards, as the kernel
// holds them.
TEST_P(FoundSpeedsTest, ReadAsFoundAndSetBothWays) {
    const FoundSpeeds& found = GetParam();
    if (!testing_support::set_kernel_speeds(port_, found.input, found.output, found.encoding)) {
        GTEST_SKIP() << "no TCSETS2 here (" << std::strerror(errno) << ")";
    }
    testing_support::KernelSpeeds before{};
    ASSERT_TRUE(testing_support::kernel_speeds(port_, before)) << std::strerror(errno);
    if (before.output != found.output || before.input != found.input) {
        GTEST_SKIP() << "the terminal does not keep " << found.input << " in and " << found.output
                     << " out here";
    }
    const HANDLE port = open_com4();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    DCB dcb{};
    ASSERT_TRUE(GetCommState(port, &dcb));
    EXPECT_EQ(dcb.BaudRate, found.read);
    ask_for_the_runs_settings(dcb);
    ASSERT_TRUE(SetCommState(port, &dcb));
    testing_support::KernelSpeeds after{};
    ASSERT_TRUE(testing_support::kernel_speeds(port_, after));
    EXPECT_EQ(after.output, 9600u);
    EXPECT_EQ(after.input, found.input_after);
    DCB back{};
    ASSERT_TRUE(GetCommState(port, &back));
    EXPECT_EQ(back.BaudRate, 9600u);
    EXPECT_TRUE(CloseHandle(port));
}

INSTANTIATE_TEST_SUITE_P(Lines, FoundSpeedsTest, ::testing::ValuesIn(found_speeds),
                         testing_support::case_name);

const DWORD speeds[] = {50,      75,      110,     134,     150,     200,    300,     600,
                        1200,    1800,    2400,    4800,    9600,    19200,  38400,   57600,
                        115200,  230400,  460800,  500000,  576000,  921600, 1000000, 1152000,
                        1500000, 2000000, 2500000, 3000000, 3500000, 4000000};

TEST_F(CommPortTest, EverySpeedRoundTrips) {
    const HANDLE port = open_com4();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    // qemu-user (7.2) keeps no terminal speed above 460800: it reads them
    // back as 0. Under emulation those are left for a real kernel.
    constexpr DWORD emulator_top_speed = 460800;
    bool left_out = false;
    for (const DWORD speed : speeds) {
        if (TESTS_UNDER_EMULATOR && speed > emulator_top_speed) {
            left_out = true;
            continue;
        }
        DCB dcb{};
        ASSERT_TRUE(GetCommState(port, &dcb));
        dcb.BaudRate = speed;
        EXPECT_TRUE(SetCommState(port, &dcb)) << speed;
        DCB back{};
        ASSERT_TRUE(GetCommState(port, &back));
        EXPECT_EQ(back.BaudRate, speed);
        EXPECT_EQ(std::memcmp(&back, &dcb, sizeof dcb), 0) << speed << ": only the speed changed";
    }
    EXPECT_TRUE(CloseHandle(port));
    if (left_out) {
        GTEST_SKIP() << "speeds above " << emulator_top_speed
                     << " left out: qemu-user does not keep them on a terminal";
    }
}

} // namespace
