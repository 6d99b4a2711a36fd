// GetCommState and SetCommState over termios.
#include "kernel32_posix/held_ports.hpp"
#include "kernel32_posix/kernel32.h"
#include "kernel32_posix/kernel_speeds.hpp"
#include "kernel32_posix/line_settings.hpp"
#include "kernel32_posix/terminal.hpp"

using namespace kernel32_posix;

namespace {

// The port's settings as the caller sees them: in binary mode from the open
// on, though a port not yet written to is still as it was found.
bool read_settings(int fd, termios& settings) {
    if (tcgetattr(fd, &settings) != 0) {
        return false;
    }
    unsigned input = 0;
    unsigned output = 0;
    if (speeds_unread(settings) && kernel_speeds(fd, input, output)) {
        settings.c_ispeed = input;
        settings.c_ospeed = output;
    }
    if (binary_pending(fd)) {
        make_binary(settings);
    }
    return true;
}

} // namespace

extern "C" BOOL GetCommState(HANDLE hFile, LPDCB lpDCB) {
    const int fd = held_descriptor(hFile);
    termios settings{};
    if (fd < 0 || lpDCB == nullptr || !read_settings(fd, settings)) {
        return FALSE;
    }
    load_dcb(settings, *lpDCB);
    return TRUE;
}

extern "C" BOOL SetCommState(HANDLE hFile, LPDCB lpDCB) {
    const int fd = held_descriptor(hFile);
    termios settings{};
    // Binary mode still pending goes with the line in one write: each write
    // costs a USB adapter a request.
    if (fd < 0 || lpDCB == nullptr || !read_settings(fd, settings) ||
        !store_dcb(*lpDCB, settings) || !apply_settings(fd, settings)) {
        return FALSE;
    }
    binary_applied(fd);
    return TRUE;
}
