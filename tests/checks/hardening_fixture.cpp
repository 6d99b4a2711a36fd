// A small program with what the hardening check reads in probe: a read into
// a buffer whose size is known only at run time (FORTIFY level 3 checks it,
// level 2 cannot), a stack array (the stack protector guards it) and a frame
// larger than every processor's stack guard, AArch64's 64 KiB too
// (stack-clash protection probes it).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

int last_byte_of(const char* path) {
    char page[80 * 1024];
    const int fd = open(path, O_RDONLY);
    if (fd < 0) {
        return -1;
    }
    const ssize_t got = read(fd, page, sizeof page);
    close(fd);
    return got > 0 ? page[got - 1] : 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::size_t size = argc > 1 ? std::strlen(argv[1]) + 16 : 16;
    char* buffer = static_cast<char*>(std::malloc(size));
    if (buffer == nullptr) {
        return 1;
    }
    const long wanted = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 8;
    const ssize_t got = read(0, buffer, static_cast<std::size_t>(wanted));
    char said[32];
    std::snprintf(said, sizeof said, "%zd", got);
    std::puts(said);
    std::free(buffer);
    return last_byte_of(argc > 3 ? argv[3] : "/dev/null");
}
