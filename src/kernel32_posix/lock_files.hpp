// UUCP lock files, as the serial programs of a Linux system keep them: a
// device <name> is held while a file LCK..<name> in the lock folder holds
// the PID of a live process, written in the HDB form (ten characters, the
// number right-aligned, and a newline).
#pragma once

#include <cstdint>
#include <sys/types.h>

namespace kernel32_posix {

// A lock file's full path. The lock folder and the longest file name fit.
struct LockPath {
    char text[512];
};

// "<folder>/LCK..<name>"; false when it does not fit.
bool lock_path(const char* folder, const char* name, LockPath& path);

enum class LockTaken : std::uint8_t {
    taken,   // the lock now holds this process's PID
    held,    // another holds the device, or the lock could not be made
    without, // the folder takes no lock, and none holds the device
};

// Takes the lock for `name` in `folder` and fills `path` with its path.
//
// A lock found there holds the device unless its whole content is a PID in
// the HDB form of a process that does not exist, or this process's own PID
// while it holds no other lock (a leftover of an earlier process with the
// same PID): such a stale lock is taken over. Anything else holds it: a live
// PID, one that may not be signalled, junk, an unreadable file, a symlink,
// and a stale lock that cannot be removed. A lock that vanishes while it is
// looked at is tried again, a bounded number of times.
//
// The lock is made whole before it has the lock's name: an unnamed file
// (O_TMPFILE), or where the file system has none, a file of an unpredictable
// name, linked at the name. Only a folder that is missing, read-only or not
// writable for this process takes no lock; one it may write where the lock
// still cannot be made (full, a name in the way) refuses the device.
LockTaken take_lock(const char* folder, const char* name, LockPath& path);

// Removes the lock at `path` while it still holds this process's PID; one
// that another process has put there since is left alone. Async-signal-safe.
void give_back_lock(const char* path);

} // namespace kernel32_posix
