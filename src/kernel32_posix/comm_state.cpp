// GetCommState and SetCommState over termios.
#include "kernel32_posix/held_ports.hpp"
#include "kernel32_posix/kernel32.h"
#include "kernel32_posix/line_settings.hpp"
#include "kernel32_posix/terminal.hpp"

using namespace kernel32_posix;

extern "C" BOOL GetCommState(HANDLE hFile, LPDCB lpDCB) {
    const int fd = held_descriptor(hFile);
    termios settings{};
    if (fd < 0 || lpDCB == nullptr || tcgetattr(fd, &settings) != 0) {
        return FALSE;
    }
    load_dcb(settings, *lpDCB);
    return TRUE;
}

extern "C" BOOL SetCommState(HANDLE hFile, LPDCB lpDCB) {
    const int fd = held_descriptor(hFile);
    termios settings{};
    if (fd < 0 || lpDCB == nullptr || tcgetattr(fd, &settings) != 0 ||
        !store_dcb(*lpDCB, settings)) {
        return FALSE;
    }
    return apply_settings(fd, settings) ? TRUE : FALSE;
}
