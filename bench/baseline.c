/* The start-up benchmark's baseline: what probe does on Linux, as plain C
 * system calls. Open and lock the port, put it into binary mode, get and set
 * the line to 9600 8N1, write '?', read six bytes, print them, close.
 *   baseline [PORT]   (default /dev/ttyS3) */
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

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
    struct termios line;
    if (tcgetattr(fd, &line) != 0) {
        return fail("open");
    }
    line.c_iflag &= ~(tcflag_t)(BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC);
    line.c_oflag &= ~(tcflag_t)OPOST;
    line.c_lflag &= ~(tcflag_t)(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    line.c_cflag |= CREAD;
    if (tcsetattr(fd, TCSANOW, &line) != 0 || tcgetattr(fd, &line) != 0 ||
        ioctl(fd, TIOCEXCL) != 0) {
        return fail("open");
    }

    if (tcgetattr(fd, &line) != 0) {
        return fail("get line");
    }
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
    return close(fd) == 0 ? 0 : fail("close");
}
