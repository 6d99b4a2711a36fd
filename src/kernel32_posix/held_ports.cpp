#include "kernel32_posix/held_ports.hpp"

#include "kernel32_posix/ending_signals.hpp"

#include <csignal>
#include <cstdlib>
#include <sys/ioctl.h>

namespace kernel32_posix {

namespace {

// Zero marks a free slot, so slots hold descriptor + 1. Plain zero-initialised
// data: nothing runs before main. One thread uses the ports, as on Windows
// with synchronous handles; a signal handler reads the slots, hence
// sig_atomic_t.
constexpr int capacity = 16;
volatile std::sig_atomic_t slots[capacity];
// Beside each slot: whether that port still waits for binary mode.
volatile std::sig_atomic_t binary_pending_in[capacity];
bool exit_release_registered;

int held_count() {
    int count = 0;
    for (const volatile std::sig_atomic_t& slot : slots) {
        count += slot != 0 ? 1 : 0;
    }
    return count;
}

} // namespace

bool hold(int fd) {
    if (!exit_release_registered) {
        if (std::atexit(release_exclusive_use) != 0) {
            return false;
        }
        exit_release_registered = true;
    }
    for (volatile std::sig_atomic_t& slot : slots) {
        if (slot == 0) {
            if (held_count() == 0) {
                catch_ending_signals(release_exclusive_use);
            }
            binary_pending_in[&slot - slots] = 1;
            slot = fd + 1;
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
    for (const volatile std::sig_atomic_t& slot : slots) {
        if (slot == fd + 1) {
            return fd;
        }
    }
    return -1;
}

void forget(int fd) {
    for (volatile std::sig_atomic_t& slot : slots) {
        if (slot == fd + 1) {
            slot = 0;
        }
    }
    if (held_count() == 0) {
        restore_ending_signals();
    }
}

bool binary_pending(int fd) {
    for (int i = 0; i < capacity; ++i) {
        if (slots[i] == fd + 1) {
            return binary_pending_in[i] != 0;
        }
    }
    return false;
}

void binary_applied(int fd) {
    for (int i = 0; i < capacity; ++i) {
        if (slots[i] == fd + 1) {
            binary_pending_in[i] = 0;
        }
    }
}

void release_exclusive_use() {
    for (const volatile std::sig_atomic_t& slot : slots) {
        if (slot != 0) {
            ioctl(slot - 1, TIOCNXCL);
        }
    }
}

} // namespace kernel32_posix
