// The lock files of one port: one named after the path opened, one after
// what it resolves to (a udev link /dev/ttyS3 -> ttyUSB0 also locks
// ttyUSB0), as other programs lock it under either name.
#pragma once

#include "kernel32_posix/lock_files.hpp"

namespace kernel32_posix {

struct PortLocks {
    LockPath paths[2];
    int count; // of paths taken
};

// Checks and takes the port's locks in `folder`; false when another holds
// the port under either name, and then none is left taken.
bool lock_port(const char* device, const char* folder, PortLocks& locks);

// Gives back what lock_port() took. Async-signal-safe; again is harmless.
void unlock_port(const PortLocks& locks);

} // namespace kernel32_posix
