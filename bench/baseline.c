/* The start-up benchmark's baseline: what probe does on Linux, as plain C
 * system calls. Open and lock the port, get the line and set it to binary
 * mode and 9600 8N1 in one write, write '?', read six bytes, print them,
 * close; and while the port is held, the ending signals release it first.
 *   baseline [PORT]   (default /dev/ttyS3) */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

/* While it holds the port, the signals that would end it give up the
 * exclusive mode first, as probe's do. */
static const int ending[] = {SIGHUP,    SIGINT,  SIGQUIT, SIGTERM, SIGPIPE,
                             SIGALRM,   SIGUSR1, SIGUSR2, SIGPROF, SIGPOLL,
                             SIGVTALRM, SIGXCPU, SIGXFSZ, SIGPWR,  SIGSTKFLT};
#define ENDING (sizeof ending / sizeof ending[0])
static struct sigaction previous[ENDING];
static int port = -1;

static void release_then_end(int number) {
    ioctl(port, TIOCNXCL);
    signal(number, SIG_DFL);
    raise(number);
}

static void catch_ending(void) {
    struct sigaction releasing = {0};
    releasing.sa_handler = release_then_end;
    sigemptyset(&releasing.sa_mask);
    for (size_t i = 0; i < ENDING; ++i) {
        sigaddset(&releasing.sa_mask, ending[i]);
    }
    sigset_t held_back;
    sigprocmask(SIG_BLOCK, &releasing.sa_mask, &held_back);
    for (size_t i = 0; i < ENDING; ++i) {
        sigaction(ending[i], &releasing, &previous[i]);
    }
    sigprocmask(SIG_SETMASK, &held_back, NULL);
}

static void restore_ending(void) {
    for (size_t i = 0; i < ENDING; ++i) {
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
    restore_ending();
    return close(fd) == 0 ? 0 : fail("close");
}
