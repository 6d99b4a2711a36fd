#include "kernel32_posix/held_ports.hpp"

#include "kernel32_posix/ending_signals.hpp"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <sys/ioctl.h>

namespace kernel32_posix {

namespace {

// Zero marks a free slot, so slots hold descriptor + 1. Plain zero-initialised
// data: nothing runs before main. One thread uses the ports, as on Windows
// with synchronous handles; a signal handler reads the slots, hence
// sig_atomic_t.
constexpr int capacity = max_held_ports;
volatile std::sig_atomic_t slots[capacity];
// The locks of the port in the same slot, in place before the slot is
// taken and given back before it is freed.
PortLocks slot_locks[capacity];
// Beside each slot: whether that port still waits for binary mode.
volatile std::sig_atomic_t binary_pending_in[capacity];
bool exit_release_registered;

// The slot that holds `fd`, or -1.
int slot_of(int fd) {
    for (int i = 0; i < capacity; ++i) {
        if (slots[i] == fd + 1) {
            return i;
        }
    }
    return -1;
}

int held_count() {
    int count = 0;
    for (const volatile std::sig_atomic_t& slot : slots) {
        count += slot != 0 ? 1 : 0;
    }
    return count;
}

} // namespace

bool hold(int fd, const PortLocks& locks) {
    if (!exit_release_registered) {
        if (std::atexit(release_held_ports) != 0) {
            return false;
        }
        exit_release_registered = true;
    }
    for (int i = 0; i < capacity; ++i) {
        if (slots[i] == 0) {
            if (held_count() == 0) {
                catch_ending_signals(release_held_ports);
            }
            slot_locks[i] = locks;
            binary_pending_in[i] = 1;
            std::atomic_signal_fence(std::memory_order_seq_cst);
            slots[i] = fd + 1;
            return true;
        }
    }
    return false;
}

int held_descriptor(HANDLE handle) {
    const auto value = reinterpret_cast<std::intptr_t>(handle);
    if (value < 0 || value >= INT32_MAX) {
        return -1;
    }
    const int fd = static_cast<int>(value);
    return slot_of(fd) < 0 ? -1 : fd;
}

void forget(int fd) {
    for (int i = 0; i < capacity; ++i) {
        if (slots[i] == fd + 1) {
            unlock_port(slot_locks[i]);
            std::atomic_signal_fence(std::memory_order_seq_cst);
            slots[i] = 0;
        }
    }
    if (held_count() == 0) {
        restore_ending_signals();
    }
}

bool binary_pending(int fd) {
    const int slot = slot_of(fd);
    return slot >= 0 && binary_pending_in[slot] != 0;
}

void binary_applied(int fd) {
    const int slot = slot_of(fd);
    if (slot >= 0) {
        binary_pending_in[slot] = 0;
    }
}

void release_held_ports() {
    for (int i = 0; i < capacity; ++i) {
        if (slots[i] != 0) {
            ioctl(slots[i] - 1, TIOCNXCL);
            unlock_port(slot_locks[i]);
        }
    }
}

} // namespace kernel32_posix
