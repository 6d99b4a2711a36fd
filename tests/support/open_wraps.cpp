#include "open_wraps.hpp"

#include <cstdarg>
#include <fcntl.h>

// The linker's names for a wrapped call and the call itself (--wrap).
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" int __real_open(const char* path, int flags, ...);
extern "C" int __real_open64(const char* path, int flags, ...);

namespace {

// A mode follows the flags only where the open may make a file: O_CREAT,
// or O_TMPFILE, whose bits include O_DIRECTORY's, so it is tested whole.
int open_with_mode(int (*real)(const char*, int, ...), const char* path, int flags, va_list rest) {
    const bool has_mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    const mode_t mode = has_mode ? va_arg(rest, mode_t) : 0;
    return testing_support::seam_open(real, path, flags, mode);
}

} // namespace

extern "C" int __wrap_open(const char* path, int flags, ...) {
    va_list rest;
    va_start(rest, flags);
    const int fd = open_with_mode(__real_open, path, flags, rest);
    va_end(rest);
    return fd;
}

extern "C" int __wrap_open64(const char* path, int flags, ...) {
    va_list rest;
    va_start(rest, flags);
    const int fd = open_with_mode(__real_open64, path, flags, rest);
    va_end(rest);
    return fd;
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
