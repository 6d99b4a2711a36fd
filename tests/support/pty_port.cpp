#include "pty_port.hpp"

#include "lock_fixtures.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace testing_support {

void PtyPort::SetUp() {
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    previous_folder_ = cwd;
    char folder[] = "/tmp/pty-port.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    ASSERT_EQ(chdir(folder), 0);
    ASSERT_EQ(openpty(&master_, &port_, nullptr, nullptr, nullptr), 0);
    port_path_ = ttyname(port_);
    ASSERT_EQ(symlink(port_path_.c_str(), "ttyS3"), 0);
}

void PtyPort::TearDown() {
    unlink("ttyS3");
    // The test build locks the port in the working directory: whatever a
    // test did, nothing of the locks may be left.
    EXPECT_EQ(lock_files(), "") << "left behind";
    remove_lock_files();
    if (master_ >= 0) {
        close(master_);
    }
    close(port_);
    EXPECT_EQ(chdir(previous_folder_.c_str()), 0);
    rmdir(folder_.c_str());
}

HANDLE PtyPort::open_com4() {
    return CreateFileA("\\\\.\\COM4", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                       nullptr);
}

termios PtyPort::settings() const {
    termios t{};
    EXPECT_EQ(tcgetattr(port_, &t), 0);
    return t;
}

void PtyPort::set(const termios& settings) const {
    ASSERT_EQ(tcsetattr(port_, TCSANOW, &settings), 0);
}

void PtyPort::make_cooked() const {
    termios t = settings();
    t.c_iflag = BRKINT | ICRNL | IMAXBEL;
    t.c_oflag = OPOST | ONLCR;
    t.c_lflag = ISIG | ICANON | IEXTEN | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    set(t);
}

void PtyPort::send(const std::string& bytes) const {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

std::string PtyPort::receive(std::size_t count, int wait_ms) const {
    std::string bytes;
    while (bytes.size() < count) {
        pollfd ready{master_, POLLIN, 0};
        if (poll(&ready, 1, wait_ms) != 1 || (ready.revents & POLLIN) == 0) {
            break;
        }
        char buffer[512];
        const ssize_t got = read(master_, buffer, std::min(sizeof buffer, count - bytes.size()));
        if (got <= 0) {
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return bytes;
}

void PtyPort::hang_up() {
    close(master_);
    master_ = -1;
}

bool PtyPort::port_exclusive() const {
    int exclusive = 0;
    EXPECT_EQ(ioctl(port_, TIOCGEXCL, &exclusive), 0);
    return exclusive != 0;
}

bool PtyPort::exclusive_mode_hidden() const {
    // The terminal answers tcgetattr(), so a refusal of TIOCGEXCL is the
    // emulator's: qemu-user 7 says ENOSYS, 10 says ENOTTY.
    int exclusive = 0;
    if (ioctl(port_, TIOCGEXCL, &exclusive) == 0) {
        return false;
    }
    const int error = errno;
    termios settings{};
    return (error == ENOSYS || error == ENOTTY) && tcgetattr(port_, &settings) == 0;
}

std::string PtyPort::lock_files() {
    return testing_support::lock_files(".");
}

void PtyPort::remove_lock_files() {
    const std::string left = lock_files();
    std::size_t start = 0;
    while (start < left.size()) {
        const std::size_t end = std::min(left.find(' ', start), left.size());
        unlink(left.substr(start, end - start).c_str());
        start = end + 1;
    }
}

int PtyPort::open_descriptors() {
    DIR* fds = opendir("/proc/self/fd");
    EXPECT_NE(fds, nullptr) << "opendir /proc/self/fd";
    int count = 0;
    while (fds != nullptr && readdir(fds) != nullptr) {
        ++count;
    }
    if (fds != nullptr) {
        closedir(fds);
    }
    return count;
}

} // namespace testing_support
