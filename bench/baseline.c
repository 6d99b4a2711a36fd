/* The start-up benchmark's baseline: what probe does on Linux, as plain C
 * system calls. Take the port's lock files, open and lock the port, get the
 * line and set it to binary mode and 9600 8N1 in one write, write '?', read
 * six bytes, print them, close and give the lock files back; and while the
 * port is held, the ending signals release it first.
 *   baseline [PORT [LOCK_FOLDER]]   (default /dev/ttyS3 /var/lock) */
/* O_TMPFILE; a feature-test macro is the C library's to name. */
#define _GNU_SOURCE /* NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

/* While it holds the port, the signals that would end it give up the
 * exclusive mode first, as probe's do. */
static const int named_ending[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM,  SIGPIPE,   SIGALRM,
                                   SIGUSR1, SIGUSR2, SIGPROF, SIGPOLL,  SIGVTALRM, SIGXCPU,
                                   SIGXFSZ, SIGABRT, SIGPWR,  SIGSTKFLT};
#define NAMED (sizeof named_ending / sizeof named_ending[0])
static int ending[NSIG];
static size_t ending_count;
static struct sigaction previous[NSIG];
static int port = -1;

/* The port's lock files, named after the path and what it resolves to. */
static char locks[2][PATH_MAX];
static int lock_count;

static void give_back_locks(void) {
    for (int i = 0; i < lock_count; ++i) {
        char text[34];
        struct stat status;
        const int fd = open(locks[i], O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        size_t size = 0;
        /* Read to the end, as probe does. */
        if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
            while (size < sizeof text - 1) {
                const ssize_t got = read(fd, text + size, sizeof text - 1 - size);
                if (got <= 0) {
                    break;
                }
                size += (size_t)got;
            }
        }
        text[size] = '\0';
        close(fd);
        /* The HDB form: blanks, the decimal PID, a newline. */
        char* end = NULL;
        const long pid = strtol(text, &end, 10);
        if (size > 0 && end != text && pid == (long)getpid()) {
            unlink(locks[i]);
        }
    }
}

/* Where the file system has no unnamed files: a named temporary, linked at
 * the lock's name and removed, as probe makes it there. */
static int take_lock_named(const char* lock, const char* folder, const char* text) {
    char temporary[PATH_MAX];
    snprintf(temporary, sizeof temporary, "%s/LTMP.%d", folder, (int)getpid());
    const int fd =
        open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd < 0 || fchmod(fd, 0644) != 0 || write(fd, text, 11) != 11 || close(fd) != 0) {
        return 0;
    }
    const int linked = link(temporary, lock) == 0;
    unlink(temporary);
    return linked;
}

/* The lock made from an unnamed file, linked at its name and read back as
 * the very file made, as probe takes it where no lock is in the way. */
static int take_lock(const char* folder, const char* name, char* lock) {
    char text[16];
    char link_to[32];
    struct stat made;
    struct stat named;
    snprintf(lock, PATH_MAX, "%s/LCK..%s", folder, name);
    snprintf(text, sizeof text, "%10d\n", (int)getpid());
    const int fd = open(folder, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) {
        return (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) &&
               take_lock_named(lock, folder, text);
    }
    snprintf(link_to, sizeof link_to, "/proc/self/fd/%d", fd);
    const int linked = fchmod(fd, 0644) == 0 && write(fd, text, 11) == 11 &&
                       linkat(AT_FDCWD, link_to, AT_FDCWD, lock, AT_SYMLINK_FOLLOW) == 0 &&
                       fstat(fd, &made) == 0 && lstat(lock, &named) == 0 &&
                       made.st_dev == named.st_dev && made.st_ino == named.st_ino;
    close(fd);
    return linked;
}

static int lock_port(const char* path, const char* folder) {
    char resolved[PATH_MAX];
    if (realpath(path, resolved) == NULL) {
        return 0;
    }
    const char* names[2] = {strrchr(path, '/') ? strrchr(path, '/') + 1 : path,
                            strrchr(resolved, '/') + 1};
    const int count = strcmp(names[0], names[1]) == 0 ? 1 : 2;
    for (int i = 0; i < count; ++i) {
        if (!take_lock(folder, names[i], locks[lock_count])) {
            give_back_locks();
            return 0;
        }
        ++lock_count;
    }
    return 1;
}

static void release_then_end(int number) {
    ioctl(port, TIOCNXCL);
    give_back_locks();
    signal(number, SIG_DFL);
    raise(number);
}

static void catch_ending(void) {
    for (size_t i = 0; i < NAMED; ++i) {
        ending[ending_count++] = named_ending[i];
    }
    for (int number = SIGRTMIN; number <= SIGRTMAX; ++number) {
        ending[ending_count++] = number;
    }
    struct sigaction releasing = {0};
    releasing.sa_handler = release_then_end;
    sigemptyset(&releasing.sa_mask);
    for (size_t i = 0; i < ending_count; ++i) {
        sigaddset(&releasing.sa_mask, ending[i]);
    }
    sigset_t held_back;
    sigprocmask(SIG_BLOCK, &releasing.sa_mask, &held_back);
    for (size_t i = 0; i < ending_count; ++i) {
        sigaction(ending[i], &releasing, &previous[i]);
    }
    sigprocmask(SIG_SETMASK, &held_back, NULL);
}

static void restore_ending(void) {
    for (size_t i = 0; i < ending_count; ++i) {
        struct sigaction current;
        sigaction(ending[i], &previous[i], &current);
    }
}

static int fail(const char* what) {
    printf("%s failed\n", what);
    return -1;
}

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : "/dev/ttyS3";
    const char* lock_folder = argc > 2 ? argv[2] : "/var/lock";
    if (!lock_port(path, lock_folder)) {
        return fail("lock");
    }
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    int exclusive = 0;
    if (fd < 0 || !isatty(fd) || flock(fd, LOCK_EX | LOCK_NB) != 0 ||
        (ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive) ||
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        return fail("open");
    }
    port = fd;
    catch_ending();
    if (ioctl(fd, TIOCEXCL) != 0) {
        return fail("open");
    }

    /* The line written once: binary mode and 9600 8N1 together. */
    struct termios line;
    if (tcgetattr(fd, &line) != 0) {
        return fail("get line");
    }
    line.c_iflag &= ~(tcflag_t)(BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC);
    line.c_oflag &= ~(tcflag_t)OPOST;
    line.c_lflag &= ~(tcflag_t)(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    line.c_cflag |= CREAD;
    cfsetospeed(&line, B9600);
    cfsetispeed(&line, B9600);
    line.c_cflag = (line.c_cflag & ~(tcflag_t)(CSIZE | PARENB | CSTOPB)) | CS8;
    if (tcsetattr(fd, TCSANOW, &line) != 0 || tcgetattr(fd, &line) != 0) {
        return fail("set line");
    }

    const unsigned char query = 0x3F;
    if (write(fd, &query, 1) != 1) {
        return fail("write");
    }
    unsigned char reply[256] = {0};
    int received = 0;
    while (received < 6) {
        ssize_t count = read(fd, reply + received, (size_t)(6 - received));
        if (count <= 0) {
            return fail("read");
        }
        received += (int)count;
    }
    printf("%s\n", (const char*)reply);
    for (int i = 0; i < received; ++i) {
        printf("%.2x ", reply[i]);
    }
    printf("\n");

    ioctl(fd, TIOCNXCL);
    const int closed = close(fd) == 0;
    give_back_locks();
    restore_ending();
    return closed ? 0 : fail("close");
}
