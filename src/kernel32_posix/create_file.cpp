// CreateFileA and CloseHandle for comm ports.
#include "kernel32_posix/com_name.hpp"
#include "kernel32_posix/device_folder.hpp"
#include "kernel32_posix/held_ports.hpp"
#include "kernel32_posix/kernel32.h"
#include "kernel32_posix/lock_folder.hpp"
#include "kernel32_posix/port_locks.hpp"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

using namespace kernel32_posix;

int open_flags(DWORD access) {
    switch (access) {
    case GENERIC_READ: return O_RDONLY;
    case GENERIC_WRITE: return O_WRONLY;
    case GENERIC_READ | GENERIC_WRITE: return O_RDWR;
    default: return -1;
    }
}

bool held_exclusively_elsewhere(int fd) {
    // Root opens a terminal in exclusive mode all the same; TIOCGEXCL still
    // tells that another program holds it.
    int exclusive = 0;
    return ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
}

// A closed standard stream must never become the port: what the program
// then prints would go down the line to the device.
int above_standard_streams(int fd) {
    if (fd > STDERR_FILENO) {
        return fd;
    }
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fd);
    return moved;
}

bool set_blocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags != -1 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// Makes a freshly opened descriptor a held comm port, once no other holder
// has taken either lock: flock() is what cooperating programs check,
// TIOCEXCL what the kernel enforces against other users.
bool take_port(int fd, const PortLocks& locks) {
    return isatty(fd) != 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
           !held_exclusively_elsewhere(fd) && set_blocking(fd) && hold(fd, locks);
}

} // namespace

extern "C" HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                              LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                              DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                              HANDLE hTemplateFile) {
    const int access = open_flags(dwDesiredAccess);
    char path[PATH_MAX];
    if (access < 0 || lpFileName == nullptr || dwShareMode != 0 ||
        lpSecurityAttributes != nullptr || dwCreationDisposition != OPEN_EXISTING ||
        dwFlagsAndAttributes != 0 || hTemplateFile != nullptr ||
        !com_device_path(lpFileName, device_folder, path, sizeof path)) {
        return INVALID_HANDLE_VALUE;
    }
    // Lock files first, as the programs that keep them do: one that holds
    // the port keeps it from being opened at all. A signal before the port
    // is held leaves them for the next run to find stale, as SIGKILL does.
    PortLocks locks{};
    if (!lock_port(path, lock_folder, locks)) {
        return INVALID_HANDLE_VALUE;
    }
    // Non-blocking only while opening, so that a line without carrier does
    // not hold the open up.
    int fd = -1;
    do {
        fd = open(path, access | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    fd = fd < 0 ? fd : above_standard_streams(fd);
    if (fd < 0) {
        unlock_port(locks);
        return INVALID_HANDLE_VALUE;
    }
    // The locks cover the port until it is closed, on every way out: given
    // back first, they would let a program that goes by them alone (minicom,
    // cu) open the port beside this one.
    if (!take_port(fd, locks)) {
        close(fd);
        unlock_port(locks);
        return INVALID_HANDLE_VALUE;
    }
    // Held first, so that a signal from here on ends exclusive mode too. A
    // terminal that refuses it (its line hung up) is let go as a close does.
    if (ioctl(fd, TIOCEXCL) != 0) {
        CloseHandle(handle_of(fd));
        return INVALID_HANDLE_VALUE;
    }
    return handle_of(fd);
}

extern "C" BOOL CloseHandle(HANDLE hObject) {
    const int fd = held_descriptor(hObject);
    if (fd < 0) {
        return FALSE;
    }
    // Exclusive use ends, and the port is closed, before it leaves the held
    // ones: a signal in between still gives back its lock files, which
    // cover the port until it is closed. A hung-up terminal refuses the
    // ioctl; the close releases it all the same.
    ioctl(fd, TIOCNXCL);
    const bool closed = close(fd) == 0;
    forget(fd);
    return closed ? TRUE : FALSE;
}
