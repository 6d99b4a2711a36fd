// A pseudo-terminal published as ttyS3 in a fresh working directory, where
// the stand-in built for tests looks for COM4. The test holds the master
// side, playing the device, and a descriptor of its own on the port side to
// inspect and prepare the line.
#pragma once

#include "kernel32_posix/kernel32.h"

#include <gtest/gtest.h>

#include <string>
#include <termios.h>

namespace testing_support {

class PtyPort : public ::testing::Test {
  public:
    static HANDLE open_com4();

  protected:
    void SetUp() override;
    void TearDown() override;

    termios settings() const;
    void set(const termios& settings) const;
    // The port as the usual default terminal set-up, less XON/XOFF.
    void make_cooked() const;

    // Device side: bytes sent to the port, and up to `count` bytes received
    // from it, waiting at most `wait_ms` for each.
    void send(const std::string& bytes) const;
    std::string receive(std::size_t count, int wait_ms = 2000) const;
    void hang_up();

    bool port_exclusive() const;
    // Whether a test cannot see a terminal's exclusive mode here: qemu-user
    // does not pass TIOCGEXCL through, so under emulation it fails (with
    // ENOSYS in qemu 7, ENOTTY in qemu 10) on a descriptor that is a
    // terminal all the same. A process running as root then cannot tell that another
    // holds the port either, as only TIOCGEXCL shows it to root.
    bool exclusive_mode_hidden() const;
    static constexpr const char* exclusive_mode_hidden_reason =
        "TIOCGEXCL does not pass through this emulator (qemu-user): exclusive mode cannot be seen";
    static int open_descriptors();
    // The lock files and their temporary files in the working directory,
    // where the test build keeps them, by name, separated by spaces.
    static std::string lock_files();
    // Removes them, as a person would after SIGKILL.
    static void remove_lock_files();

    int master_ = -1;
    int port_ = -1;
    std::string port_path_;

  private:
    std::string folder_;
    std::string previous_folder_;
};

} // namespace testing_support
