// ReadFile and WriteFile on comm ports: synchronous, waiting only as long as
// the port's own time-outs (VMIN/VTIME) let the kernel wait.
#include "kernel32_posix/held_ports.hpp"
#include "kernel32_posix/kernel32.h"
#include "kernel32_posix/terminal.hpp"

#include <cerrno>
#include <termios.h>
#include <unistd.h>

using namespace kernel32_posix;

namespace {

// With VMIN 0 an empty read means VTIME ran out; with VMIN above 0 the
// kernel only returns empty-handed when the line has hung up.
bool is_time_out(int fd) {
    termios settings{};
    return tcgetattr(fd, &settings) == 0 && settings.c_cc[VMIN] == 0;
}

// A caller that never set the line still moves bytes unchanged: the first
// transfer puts the port into binary mode, once, unless it is already.
bool binary_mode_set(int fd) {
    if (!binary_pending(fd)) {
        return true;
    }
    termios found{};
    if (tcgetattr(fd, &found) != 0) {
        return false;
    }
    termios binary = found;
    make_binary(binary);
    if (!same_settings(binary, found) && !apply_settings(fd, binary)) {
        return false;
    }
    binary_applied(fd);
    return true;
}

// The descriptor behind a transfer's handle, in binary mode, or -1 for a call
// that is not one synchronous transfer on a held port. Clears the count
// first, as Windows does.
int transfer_descriptor(HANDLE handle, const void* buffer, DWORD size, LPDWORD count,
                        LPOVERLAPPED overlapped) {
    if (count != nullptr) {
        *count = 0;
    }
    const int fd = held_descriptor(handle);
    if (fd < 0 || count == nullptr || overlapped != nullptr || (buffer == nullptr && size != 0) ||
        !binary_mode_set(fd)) {
        return -1;
    }
    return fd;
}

} // namespace

extern "C" BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                         LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped) {
    const int fd = transfer_descriptor(hFile, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead,
                                       lpOverlapped);
    if (fd < 0) {
        return FALSE;
    }
    if (nNumberOfBytesToRead == 0) {
        return TRUE;
    }
    ssize_t count = 0;
    do {
        count = read(fd, lpBuffer, nNumberOfBytesToRead);
    } while (count < 0 && errno == EINTR);
    if (count < 0 || (count == 0 && !is_time_out(fd))) {
        return FALSE;
    }
    *lpNumberOfBytesRead = static_cast<DWORD>(count);
    return TRUE;
}

extern "C" BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                          LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
    const int fd = transfer_descriptor(hFile, lpBuffer, nNumberOfBytesToWrite,
                                       lpNumberOfBytesWritten, lpOverlapped);
    if (fd < 0) {
        return FALSE;
    }
    // A terminal may take part of the bytes when a signal arrives; the call
    // ends only when all are written, as a synchronous Windows write does.
    const auto* bytes = static_cast<const unsigned char*>(lpBuffer);
    DWORD written = 0;
    while (written < nNumberOfBytesToWrite) {
        const ssize_t count = write(fd, bytes + written, nNumberOfBytesToWrite - written);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            *lpNumberOfBytesWritten = written;
            return count == 0 ? TRUE : FALSE;
        }
        written += static_cast<DWORD>(count);
    }
    *lpNumberOfBytesWritten = written;
    return TRUE;
}
