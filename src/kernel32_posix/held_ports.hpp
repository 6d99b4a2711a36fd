// The comm ports this process holds open, so that each call can tell a port
// handle from any other value, and so that exclusive use ends with the process
// as it does on Windows, however the process ends: a terminal keeps TIOCEXCL
// after its descriptor is gone (a pseudo-terminal even after its last close),
// and a run that fails leaves its port for the process exit to release. The
// end of a process does not remove a file, so the port's lock files go the
// same ways.
#pragma once

#include "kernel32_posix/kernel32.h"
#include "kernel32_posix/port_locks.hpp"

namespace kernel32_posix {

// How many ports one process may hold at once.
constexpr int max_held_ports = 16;

// Adds `fd`, locked by `locks`, to the held ports, binary mode pending;
// false when no slot is free. The first port held also makes the signals
// that end the process release the ports first (see ending_signals.hpp).
bool hold(int fd, const PortLocks& locks);

// The descriptor behind `handle`, or -1 when it is not a held port.
int held_descriptor(HANDLE handle);

// Gives back the locks of `fd` and removes it from the held ports; with the
// last one gone, the signals' previous actions come back.
void forget(int fd);

// Whether the held port `fd` still waits for binary mode. The open leaves
// the line as found, so that a port opened and closed untouched stays so;
// the first write of the settings or the first transfer sets binary mode.
bool binary_pending(int fd);

// Records that the held port `fd` is in binary mode.
void binary_applied(int fd);

// Gives up the exclusive mode and the lock files of every held port.
// Async-signal-safe.
void release_held_ports();

inline HANDLE handle_of(int fd) {
    return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd));
}

} // namespace kernel32_posix
