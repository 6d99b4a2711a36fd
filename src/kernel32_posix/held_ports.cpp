#include "kernel32_posix/held_ports.hpp"

#include <cstdlib>
#include <sys/ioctl.h>

namespace kernel32_posix {

namespace {

// Zero marks a free slot, so slots hold descriptor + 1. Plain zero-initialised
// data: nothing runs before main. One thread uses the port, as on Windows
// with a synchronous handle.
constexpr int capacity = 16;
int slots[capacity];
bool release_registered;

void release_all() {
    for (int& slot : slots) {
        if (slot != 0) {
            ioctl(slot - 1, TIOCNXCL);
            slot = 0;
        }
    }
}

} // namespace

bool hold(int fd) {
    if (!release_registered) {
        if (std::atexit(release_all) != 0) {
            return false;
        }
        release_registered = true;
    }
    for (int& slot : slots) {
        if (slot == 0) {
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
    for (const int slot : slots) {
        if (slot == fd + 1) {
            return fd;
        }
    }
    return -1;
}

void forget(int fd) {
    for (int& slot : slots) {
        if (slot == fd + 1) {
            slot = 0;
        }
    }
}

} // namespace kernel32_posix
