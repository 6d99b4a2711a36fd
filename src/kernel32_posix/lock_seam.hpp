// The steps of taking a lock file at which the test build can stop a run,
// so that a test acts between them as another program would: a neighbour
// that takes the lock over, a holder that ends, a SIGKILL. The shipped
// program does nothing at them and reads no environment.
#pragma once

#include <cstdint>

namespace kernel32_posix {

enum class LockStep : std::uint8_t {
    made,     // the lock's file is written, not yet linked at the lock's name
    found,    // link() found a file at the lock's name, not yet looked at
    judged,   // a lock found at the name is judged, nothing done about it yet
    removing, // a stale lock is about to be moved away to be removed
    linked,   // the lock is linked at its name, not yet read back
};

// In the test build, stops this process (SIGSTOP) when the environment's
// KERNEL32_POSIX_STOP_AT names `step`: "made", "found", "judged",
// "removing" or "linked".
void lock_step(LockStep step);

} // namespace kernel32_posix
