#include "lock_call_seam.hpp"
#include "open_wraps.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/types.h>
#include <unistd.h>

// The linker's names for a wrapped call and the call itself (--wrap).
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" int __real_renameat2(int from_folder, const char* from, int to_folder, const char* to,
                                unsigned flags);
extern "C" ssize_t __real_getrandom(void* buffer, size_t size, unsigned flags);
extern "C" int __real_kill(pid_t pid, int number);
extern "C" ssize_t __real_write(int fd, const void* bytes, size_t size);

namespace {

testing_support::LockCallAnswer armed;
int answered = 0;
char last_call[64];

// Notes `call` and how it ended: `result` below 0 with errno, or else ok.
void note(const char* call, long result) {
    const int error = errno;
    const char* answer = result < 0 ? strerrorname_np(error) : "ok";
    std::snprintf(last_call, sizeof last_call, "%s: %s", call, answer != nullptr ? answer : "?");
    errno = error;
}

const char* open_of(const char* path, int flags) {
    if ((flags & O_TMPFILE) == O_TMPFILE) {
        return "unnamed open";
    }
    const char* slash = std::strrchr(path, '/');
    const char* name = slash == nullptr ? path : slash + 1;
    if (std::strncmp(name, "LCK..", 5) == 0) {
        return "open LCK..";
    }
    return std::strncmp(name, "LTMP.", 5) == 0 ? "open LTMP." : "open";
}

bool refuses(testing_support::LockCall call) {
    if (armed.call != call) {
        return false;
    }
    ++answered;
    errno = armed.error;
    return true;
}

} // namespace

namespace testing_support {

int seam_open(int (*real)(const char*, int, ...), const char* path, int flags, mode_t mode) {
    const int fd = (flags & O_TMPFILE) == O_TMPFILE && refuses(LockCall::unnamed_open)
                       ? -1
                       : real(path, flags, mode);
    note(open_of(path, flags), fd);
    return fd;
}

void answer_lock_call(LockCallAnswer answer) {
    armed = answer;
    answered = 0;
    last_call[0] = '\0';
}

int lock_calls_answered() {
    return answered;
}

const char* last_lock_call() {
    return last_call;
}

} // namespace testing_support

extern "C" int __wrap_renameat2(int from_folder, const char* from, int to_folder, const char* to,
                                unsigned flags) {
    const int result = refuses(testing_support::LockCall::renameat2)
                           ? -1
                           : __real_renameat2(from_folder, from, to_folder, to, flags);
    note("renameat2", result);
    return result;
}

extern "C" int __wrap_kill(pid_t pid, int number) {
    const int result = __real_kill(pid, number);
    note("kill", result);
    return result;
}

extern "C" ssize_t __wrap_write(int fd, const void* bytes, size_t size) {
    const ssize_t put = __real_write(fd, bytes, size);
    note("write", put);
    return put;
}

extern "C" ssize_t __wrap_getrandom(void* buffer, size_t size, unsigned flags) {
    if (armed.call == testing_support::LockCall::first_name && answered == 0) {
        ++answered;
        std::memset(buffer, testing_support::planted_random_byte, size);
        return static_cast<ssize_t>(size);
    }
    return __real_getrandom(buffer, size, flags);
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
