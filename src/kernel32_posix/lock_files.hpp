// UUCP lock files, as the serial programs of a Linux system keep them: a
// device <name> is held while a file LCK..<name> in the lock folder holds
// the PID of a live process, written in the HDB form (ten characters, the
// number right-aligned, and a newline).
#pragma once

#include <sys/types.h>

namespace kernel32_posix {

// A lock file's full path. The lock folder and the longest file name fit.
struct LockPath {
    char text[512];
};

// "<folder>/LCK..<name>"; false when it does not fit.
bool lock_path(const char* folder, const char* name, LockPath& path);

// Whether the lock at `path` keeps the device from this process. Only a lock
// whose whole content is a PID in the HDB form, of a process that does not
// exist, is stale: it is removed, and then holds nothing. Anything else at
// `path` holds the device: a live PID, one that may not be signalled, junk,
// an unreadable file, a symlink, and a stale lock that cannot be removed.
bool lock_held(const char* path);

enum class LockTaken {
    taken,   // the lock now holds this process's PID
    held,    // another holds the device
    without, // the folder takes no lock, and none holds the device
};

// Takes the lock for `name` in `folder` and fills `path` with its path.
LockTaken take_lock(const char* folder, const char* name, LockPath& path);

// Removes the lock at `path` while it still holds this process's PID; one
// that another process has put there since is left alone. Async-signal-safe.
void give_back_lock(const char* path);

// The temporary file process `pid` makes a lock from, at the given attempt:
// a name of its own, another at each attempt while a file is in the way.
bool temporary_lock_path(const char* folder, pid_t pid, unsigned attempt, LockPath& path);

} // namespace kernel32_posix
