#include "kernel32_posix/lock_files.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kernel32_posix {

namespace {

constexpr char lock_prefix[] = "LCK..";
constexpr char temporary_prefix[] = "LTMP.";
constexpr std::size_t pid_width = 10;
// Room for the longest lock worth reading, and one byte more to tell a
// larger file: leading spaces beyond the HDB form's are accepted within it.
constexpr std::size_t read_bound = 32;
// Files in the way of the temporary file: left by killed runs that had this
// process's PID, or planted.
constexpr unsigned temporary_attempts = 16;

// Appends `text` at `used`; false when it does not fit.
bool append(char* out, std::size_t size, std::size_t& used, const char* text) {
    for (; *text != '\0'; ++text) {
        if (used + 1 >= size) {
            return false;
        }
        out[used++] = *text;
    }
    out[used] = '\0';
    return true;
}

// The decimal digits of `value` into `digits`, which holds at least 11.
void decimal(unsigned long value, char* digits) {
    char reversed[20];
    std::size_t count = 0;
    do {
        reversed[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (std::size_t i = 0; i < count; ++i) {
        digits[i] = reversed[count - 1 - i];
    }
    digits[count] = '\0';
}

// The HDB form of `pid`: right-aligned in ten characters, and a newline.
void hdb_text(pid_t pid, char (&text)[pid_width + 2]) {
    char digits[21];
    decimal(static_cast<unsigned long>(pid), digits);
    std::size_t length = 0;
    while (digits[length] != '\0') {
        ++length;
    }
    std::size_t at = 0;
    for (; at + length < pid_width; ++at) {
        text[at] = ' ';
    }
    for (std::size_t i = 0; i < length; ++i) {
        text[at++] = digits[i];
    }
    text[at++] = '\n';
    text[at] = '\0';
}

// The PID a lock's whole content gives in the HDB form (leading spaces, 1
// to 10 digits, an optional newline), or -1. Zero and numbers beyond any
// PID are no process's, so no proof that a lock is stale.
pid_t hdb_pid(const char* bytes, std::size_t size) {
    std::size_t at = 0;
    while (at < size && bytes[at] == ' ') {
        ++at;
    }
    const std::size_t first_digit = at;
    long long value = 0;
    while (at < size && bytes[at] >= '0' && bytes[at] <= '9') {
        value = value * 10 + (bytes[at] - '0');
        ++at;
    }
    const std::size_t digits = at - first_digit;
    if (at < size && bytes[at] == '\n') {
        ++at;
    }
    if (digits == 0 || digits > pid_width || at != size || value <= 0 || value > INT_MAX) {
        return -1;
    }
    return static_cast<pid_t>(value);
}

enum class Found { nothing, junk, pid };

struct LockContent {
    Found found;
    pid_t pid;
};

// What is at `path`, read without following a symlink and without waiting
// on a FIFO, up to the bound. Async-signal-safe.
LockContent read_lock(const char* path) {
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return {errno == ENOENT || errno == ENOTDIR ? Found::nothing : Found::junk, 0};
    }
    struct stat status {};
    char bytes[read_bound + 1] = {};
    std::size_t size = 0;
    bool readable = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    while (readable && size < sizeof bytes) {
        const ssize_t got = read(fd, bytes + size, sizeof bytes - size);
        if (got == 0) {
            break;
        }
        if (got < 0) {
            readable = errno == EINTR;
            continue;
        }
        size += static_cast<std::size_t>(got);
    }
    close(fd);
    const pid_t pid = readable && size <= read_bound ? hdb_pid(bytes, size) : -1;
    return pid > 0 ? LockContent{Found::pid, pid} : LockContent{Found::junk, 0};
}

bool write_all(int fd, const char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t put = write(fd, bytes, size);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        bytes += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

// A new file holding this process's PID, mode 0644 whatever the umask, at a
// name of its own: never an open that would follow a planted symlink, or
// write into a file found there.
bool make_temporary(const char* folder, LockPath& temporary) {
    char text[pid_width + 2];
    hdb_text(getpid(), text);
    for (unsigned attempt = 0; attempt < temporary_attempts; ++attempt) {
        if (!temporary_lock_path(folder, getpid(), attempt, temporary)) {
            return false;
        }
        const int fd = open(temporary.text,
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644);
        if (fd < 0 && errno == EEXIST) {
            continue;
        }
        if (fd < 0) {
            return false;
        }
        const bool written = fchmod(fd, 0644) == 0 && write_all(fd, text, pid_width + 1);
        if (close(fd) != 0 || !written) {
            unlink(temporary.text);
            return false;
        }
        return true;
    }
    return false;
}

} // namespace

bool lock_path(const char* folder, const char* name, LockPath& path) {
    std::size_t used = 0;
    return append(path.text, sizeof path.text, used, folder) &&
           append(path.text, sizeof path.text, used, "/") &&
           append(path.text, sizeof path.text, used, lock_prefix) &&
           append(path.text, sizeof path.text, used, name);
}

bool temporary_lock_path(const char* folder, pid_t pid, unsigned attempt, LockPath& path) {
    char pid_digits[21];
    char number[21];
    decimal(static_cast<unsigned long>(pid), pid_digits);
    decimal(attempt, number);
    std::size_t used = 0;
    return append(path.text, sizeof path.text, used, folder) &&
           append(path.text, sizeof path.text, used, "/") &&
           append(path.text, sizeof path.text, used, temporary_prefix) &&
           append(path.text, sizeof path.text, used, pid_digits) &&
           append(path.text, sizeof path.text, used, ".") &&
           append(path.text, sizeof path.text, used, number);
}

bool lock_held(const char* path) {
    const LockContent lock = read_lock(path);
    if (lock.found != Found::pid) {
        return lock.found == Found::junk;
    }
    // EPERM: the process exists, though it is another user's.
    if (kill(lock.pid, 0) == 0 || errno != ESRCH) {
        return true;
    }
    return unlink(path) != 0 && errno != ENOENT;
}

LockTaken take_lock(const char* folder, const char* name, LockPath& path) {
    if (!lock_path(folder, name, path)) {
        return LockTaken::held;
    }
    LockPath temporary{};
    if (!make_temporary(folder, temporary)) {
        // A folder that is missing, read-only or not ours to write takes no
        // lock; the locks already in it still count.
        return lock_held(path.text) ? LockTaken::held : LockTaken::without;
    }
    // link() makes the lock whole or not at all, and never follows a symlink
    // found at its name.
    bool linked = link(temporary.text, path.text) == 0;
    if (!linked && errno == EEXIST && !lock_held(path.text)) {
        linked = link(temporary.text, path.text) == 0;
    }
    const int link_error = linked ? 0 : errno;
    unlink(temporary.text);
    if (linked) {
        return LockTaken::taken;
    }
    if (link_error == EEXIST) {
        return LockTaken::held;
    }
    return lock_held(path.text) ? LockTaken::held : LockTaken::without;
}

void give_back_lock(const char* path) {
    const LockContent lock = read_lock(path);
    if (lock.found == Found::pid && lock.pid == getpid()) {
        unlink(path);
    }
}

} // namespace kernel32_posix
