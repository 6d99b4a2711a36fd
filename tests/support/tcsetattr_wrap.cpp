#include "tcsetattr_wrap.hpp"

#include <cerrno>

// The linker's names for a wrapped call and the call itself (--wrap).
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" int __real_tcsetattr(int fd, int actions, const termios* settings);

extern "C" int __wrap_tcsetattr(int fd, int actions, const termios* settings) {
    const int result = __real_tcsetattr(fd, actions, settings);
    const int error = result == 0 ? 0 : errno;
    testing_support::seen_tcsetattr(fd, actions, *settings, result, error);
    errno = error;
    return result;
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
