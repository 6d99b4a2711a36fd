#include "kernel32_posix/lock_files.hpp"

#include "kernel32_posix/lock_seam.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kernel32_posix {

namespace {

constexpr char lock_prefix[] = "LCK..";
// Files of unpredictable names: a lock being made where the file system has
// no unnamed files, and a stale lock moved aside to be removed.
constexpr char temporary_prefix[] = "LTMP.";
constexpr std::size_t pid_width = 10;
// Room for the longest lock worth reading, and one byte more to tell a
// larger file: leading spaces beyond the HDB form's are accepted within it.
constexpr std::size_t read_bound = 32;
// Links tried while what is at the lock's name vanishes or is found stale;
// past them the device is refused, never used without its lock.
constexpr unsigned link_attempts = 8;
// Unpredictable names tried while one is in the way.
constexpr unsigned name_attempts = 8;

// The process that has taken a lock, if this one has: until it has, a lock
// holding its PID is a leftover of an earlier process with the same PID (a
// container's PID 1, PIDs counted again after a reboot). A child forked
// after that has a PID of its own, and starts afresh.
pid_t lock_taker;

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

// The decimal digits of `value` into `digits`, which holds at least 21.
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

// Opens what is at `path` to read, without following a symlink and without
// waiting on a FIFO. Async-signal-safe.
int open_lock(const char* path) {
    return open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

// The PID the lock open at `fd` holds, read from where `fd` stands up to the
// bound, or -1: what is not a regular file or cannot be read holds none.
// Async-signal-safe.
pid_t pid_in(int fd) {
    struct stat status{};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        return -1;
    }
    char bytes[read_bound + 1] = {};
    std::size_t size = 0;
    while (size < sizeof bytes) {
        const ssize_t got = read(fd, bytes + size, sizeof bytes - size);
        if (got == 0) {
            break;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return -1;
        }
        size += static_cast<std::size_t>(got);
    }
    return size <= read_bound ? hdb_pid(bytes, size) : -1;
}

// Whether `path` names the very file open at `fd` (not another put there
// since, and not a symlink to it).
bool same_file(int fd, const char* path) {
    struct stat open_file{};
    struct stat named{};
    return fstat(fd, &open_file) == 0 && lstat(path, &named) == 0 &&
           open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

bool alive(pid_t pid) {
    if (pid == getpid()) {
        return lock_taker == pid;
    }
    // EPERM: the process exists, though it is another user's.
    return kill(pid, 0) == 0 || errno != ESRCH;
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

// "<folder>/LTMP.<16 random hex digits>": a name no other user can plant
// ahead of this run.
bool unpredictable_path(const char* folder, LockPath& path) {
    unsigned char random[8];
    ssize_t got = -1;
    do {
        got = getrandom(random, sizeof random, 0);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof random)) {
        return false;
    }
    char name[2 * sizeof random + 1];
    for (std::size_t i = 0; i < sizeof random; ++i) {
        name[2 * i] = "0123456789abcdef"[random[i] >> 4];
        name[2 * i + 1] = "0123456789abcdef"[random[i] & 0xf];
    }
    name[sizeof name - 1] = '\0';
    std::size_t used = 0;
    return append(path.text, sizeof path.text, used, folder) &&
           append(path.text, sizeof path.text, used, "/") &&
           append(path.text, sizeof path.text, used, temporary_prefix) &&
           append(path.text, sizeof path.text, used, name);
}

// Removes the files of unpredictable names that runs killed meanwhile left
// (a lock being made, a stale lock moved aside), as far as they hold the PID
// of a process that no longer exists and no run works on them. getdents64,
// as opendir() would allocate.
void remove_leftovers(const char* folder) {
    const int entries = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (entries < 0) {
        return;
    }
    alignas(dirent64) char buffer[4096];
    ssize_t got = 0;
    while ((got = getdents64(entries, buffer, sizeof buffer)) > 0) {
        for (ssize_t at = 0; at < got;) {
            dirent64 entry{};
            std::memcpy(&entry, buffer + at, sizeof entry);
            const char* name = buffer + at + offsetof(dirent64, d_name);
            at += entry.d_reclen;
            LockPath path{};
            std::size_t used = 0;
            if (std::strncmp(name, temporary_prefix, sizeof temporary_prefix - 1) != 0 ||
                !append(path.text, sizeof path.text, used, folder) ||
                !append(path.text, sizeof path.text, used, "/") ||
                !append(path.text, sizeof path.text, used, name)) {
                continue;
            }
            const int fd = open_lock(path.text);
            if (fd < 0) {
                continue;
            }
            const pid_t pid = pid_in(fd);
            if (pid > 0 && !alive(pid) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                same_file(fd, path.text)) {
                unlink(path.text);
            }
            close(fd);
        }
    }
    close(entries);
}

// The file a lock is made from, holding this process's PID, mode 0644
// whatever the umask.
struct LockFile {
    int fd = -1;
    bool named = false; // or else unnamed, from O_TMPFILE
    LockPath name{};    // a named one's path
};

enum class Made : std::uint8_t {
    made,
    no_lock_here, // the folder is missing, read-only or not this process's to write
    failed,       // a folder it may write, where the file still cannot be made
};

Made not_made(int error) {
    switch (error) {
    case ENOENT:
    case ENOTDIR:
    case EROFS:
    case EACCES:
    case EPERM: return Made::no_lock_here;
    default: return Made::failed;
    }
}

bool fill(int fd, pid_t self) {
    char text[pid_width + 2];
    hdb_text(self, text);
    return fchmod(fd, 0644) == 0 && write_all(fd, text, pid_width + 1);
}

// A new file at an unpredictable name: never an open that would follow a
// planted symlink, or write into a file found there.
Made make_named(const char* folder, pid_t self, LockFile& file) {
    remove_leftovers(folder);
    for (unsigned attempt = 0; attempt < name_attempts; ++attempt) {
        if (!unpredictable_path(folder, file.name)) {
            return Made::failed;
        }
        const int fd = open(file.name.text,
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644);
        if (fd < 0 && errno == EEXIST) {
            continue;
        }
        if (fd < 0) {
            return not_made(errno);
        }
        file.fd = fd;
        file.named = true;
        return fill(fd, self) ? Made::made : Made::failed;
    }
    return Made::failed;
}

// An unnamed file, which no one can see or plant ahead, and which vanishes
// with this process until it is linked; a named one where the file system
// has none.
Made make(const char* folder, pid_t self, LockFile& file) {
    const int fd = open(folder, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) {
        return errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL
                   ? make_named(folder, self, file)
                   : not_made(errno);
    }
    file.fd = fd;
    return fill(fd, self) ? Made::made : Made::failed;
}

void discard(LockFile& file) {
    if (file.fd >= 0) {
        close(file.fd);
        file.fd = -1;
    }
    if (file.named) {
        unlink(file.name.text);
        file.named = false;
    }
}

// Links the file at `path`, whole or not at all, never following a symlink
// found there; link()'s own error, or 0.
int place(const char* folder, pid_t self, LockFile& file, const char* path) {
    if (!file.named) {
        char link_to[32] = "/proc/self/fd/";
        decimal(static_cast<unsigned long>(file.fd), link_to + std::strlen(link_to));
        if (linkat(AT_FDCWD, link_to, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0) {
            return 0;
        }
        const int error = errno;
        struct stat proc{};
        if (error != ENOENT || lstat("/proc/self/fd", &proc) == 0) {
            return error;
        }
        // Without /proc an unnamed file cannot be linked: a named one then.
        discard(file);
        if (make_named(folder, self, file) != Made::made) {
            return ENOENT;
        }
    }
    return link(file.name.text, path) == 0 ? 0 : errno;
}

// Moves `from` to `to` unless something is there.
bool move_no_replace(const char* from, const char* to) {
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno != EINVAL) {
        return false;
    }
    // A file system without RENAME_NOREPLACE.
    if (link(from, to) != 0) {
        return errno == EPERM && rename(from, to) == 0;
    }
    unlink(from);
    return true;
}

enum class Found : std::uint8_t {
    held,
    gone, // vanished, or stale and removed here: link again
};

// Removes the stale lock open at `fd`, and only that file. Runs of this
// program take a stale lock over one at a time, under its flock(). Another
// program that took it over meanwhile has put a file of its own at the name:
// what is there is moved aside before it is removed, and put back unless it
// is the file judged stale, still holding `pid`.
Found take_over(int fd, pid_t pid, const char* folder, const char* path) {
    // Another run is taking it over right now, for its own use.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        return Found::held;
    }
    // Taken over before this run had it: look again.
    if (!same_file(fd, path)) {
        return Found::gone;
    }
    lock_step(LockStep::removing);
    LockPath aside{};
    if (!unpredictable_path(folder, aside)) {
        return Found::held;
    }
    // EPERM: another user's, in a sticky folder.
    if (!move_no_replace(path, aside.text)) {
        return errno == ENOENT ? Found::gone : Found::held;
    }
    if (same_file(fd, aside.text) && lseek(fd, 0, SEEK_SET) == 0 && pid_in(fd) == pid) {
        unlink(aside.text);
        return Found::gone;
    }
    // Where another has put a lock at the name already, the one moved aside
    // stays there: this run removes nothing it did not judge.
    move_no_replace(aside.text, path);
    return Found::held;
}

// What is at `path`, found when the lock was to be linked there.
Found judge(const char* folder, const char* path) {
    lock_step(LockStep::found);
    const int fd = open_lock(path);
    if (fd < 0) {
        return errno == ENOENT ? Found::gone : Found::held;
    }
    const pid_t pid = pid_in(fd);
    const bool stale = pid > 0 && !alive(pid);
    lock_step(LockStep::judged);
    const Found found = stale ? take_over(fd, pid, folder, path) : Found::held;
    close(fd);
    return found;
}

} // namespace

bool lock_path(const char* folder, const char* name, LockPath& path) {
    std::size_t used = 0;
    return append(path.text, sizeof path.text, used, folder) &&
           append(path.text, sizeof path.text, used, "/") &&
           append(path.text, sizeof path.text, used, lock_prefix) &&
           append(path.text, sizeof path.text, used, name);
}

LockTaken take_lock(const char* folder, const char* name, LockPath& path) {
    if (!lock_path(folder, name, path)) {
        return LockTaken::held;
    }
    const pid_t self = getpid();
    LockFile file{};
    const Made made = make(folder, self, file);
    if (made != Made::made) {
        discard(file);
        // A folder that takes no lock: the locks already in it still count,
        // and none can be removed.
        struct stat found{};
        const bool nothing = lstat(path.text, &found) != 0 && (errno == ENOENT || errno == ENOTDIR);
        return made == Made::no_lock_here && nothing ? LockTaken::without : LockTaken::held;
    }
    lock_step(LockStep::made);
    LockTaken taken = LockTaken::held;
    for (unsigned attempt = 0; attempt < link_attempts; ++attempt) {
        const int error = place(folder, self, file, path.text);
        if (error == 0) {
            lock_step(LockStep::linked);
            // Read back: the name holds this very file, not one another
            // program put there, having found the lock stale before.
            taken = same_file(file.fd, path.text) ? LockTaken::taken : LockTaken::held;
            break;
        }
        if (error != EEXIST || judge(folder, path.text) == Found::held) {
            break;
        }
    }
    discard(file);
    if (taken == LockTaken::taken) {
        lock_taker = self;
    }
    return taken;
}

void give_back_lock(const char* path) {
    const int fd = open_lock(path);
    if (fd < 0) {
        return;
    }
    const bool ours = pid_in(fd) == getpid();
    close(fd);
    if (ours) {
        unlink(path);
    }
}

} // namespace kernel32_posix
