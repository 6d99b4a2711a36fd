// What the lock-file tests look at and make: the HDB form of a PID, a PID
// no process has, and the lock files found in a folder.
#pragma once

#include "processes.hpp"

#include <string>
#include <sys/types.h>

namespace testing_support {

// `pid` right-aligned in ten characters, and a newline.
std::string hdb(pid_t pid);

// A process that has ended, so its PID names no process (until the kernel
// hands it out again, which it does only after going round all PIDs).
pid_t dead_pid();

// The lock files and their temporary files in `folder`, by name, separated
// by spaces.
std::string lock_files(const std::string& folder);

// Writes `text` as the whole of the file at `path`; false where it cannot.
bool write_file(const std::string& path, const std::string& text);

// The whole of the file at `path`, or "" where it cannot be read.
std::string read_file(const std::string& path);

// A live process other than the test's own, for a lock a live program
// holds: at its start no lock is a process's own, so the test's own PID in
// a lock would be a leftover. Ended with the object.
class LiveProcess {
  public:
    LiveProcess();
    pid_t pid() const { return child_.pid(); }

  private:
    Child child_;
};

} // namespace testing_support
