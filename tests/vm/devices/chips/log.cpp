#include "log.hpp"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace chips {
namespace {
int log_fd = 2;
}

void open_log(const char* path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        log_fd = fd;
    }
}

// printf's own form, its format checked where it is called ([[gnu::format]]
// in log.hpp): a parameter pack would lose that check.
void log_line(const char* format, ...) { // NOLINT(cert-dcl50-cpp)
    char line[512];
    va_list arguments;
    va_start(arguments, format);
    int size = std::vsnprintf(line, sizeof line - 1, format, arguments);
    va_end(arguments);
    if (size < 0) {
        return;
    }
    if (size > static_cast<int>(sizeof line) - 2) {
        size = sizeof line - 2;
    }
    line[size++] = '\n';
    // One write per line: lines from the two threads never mix.
    (void)!write(log_fd, line, static_cast<std::size_t>(size));
}

} // namespace chips
