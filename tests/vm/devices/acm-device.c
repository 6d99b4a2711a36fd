/* The device behind a CDC-ACM gadget: plays a device on the gadget side's
 * tty (/dev/ttyGS0) with a behaviour of behaviour.h. The line it is on has
 * no speed or framing of its own: what the host asked for is seen on the
 * bus (usbmon), not here. Prints "ready" once it listens, then "heard XX"
 * for each byte the host sent; ends when the host side goes away (the
 * gadget unbound) or on SIGTERM.
 *   acm-device TTY [--reply-text TEXT | --silent] [--pieces N,N,...] [--pause MS] */
#include "behaviour.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <termios.h>
#include <unistd.h>

static int send_all(void* context, const void* bytes, size_t size) {
    const int fd = *(const int*)context;
    const unsigned char* next = bytes;
    while (size > 0) {
        const ssize_t written = write(fd, next, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return -1;
        }
        next += written;
        size -= (size_t)written;
    }
    return 0;
}

int main(int argc, char** argv) {
    struct behaviour behaviour;
    int next = 2;
    if (argc < 2 || behaviour_from_arguments(&behaviour, argc, argv, &next) != 0 || next != argc) {
        fprintf(stderr, "usage: acm-device TTY [--reply-text TEXT | --silent] [--pieces N,N,...] "
                        "[--pause MS]\n");
        return 2;
    }
    int fd = open(argv[1], O_RDWR | O_NOCTTY);
    if (fd < 0) {
        perror(argv[1]);
        return 1;
    }
    /* The gadget's tty starts cooked, echoing: it would send the query back. */
    struct termios line;
    if (tcgetattr(fd, &line) != 0) {
        perror("tcgetattr");
        return 1;
    }
    cfmakeraw(&line);
    line.c_cc[VMIN] = 1;
    line.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &line) != 0) {
        perror("tcsetattr");
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    for (;;) {
        unsigned char heard[64];
        const ssize_t got = read(fd, heard, sizeof heard);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            /* The host side went away: the gadget's tty is hung up. */
            printf("gone (%s)\n", got == 0 ? "end of file" : "read failed");
            return 0;
        }
        for (ssize_t i = 0; i < got; ++i) {
            printf("heard %02x\n", heard[i]);
        }
        fflush(stdout);
        if (behaviour_answer(&behaviour, heard, (size_t)got, send_all, &fd) != 0) {
            printf("gone (write failed)\n");
            return 0;
        }
    }
}
