#include "kernel32_posix/port_locks.hpp"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace kernel32_posix {

namespace {

const char* base_name(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash == nullptr ? path : slash + 1;
}

} // namespace

bool lock_port(const char* device, const char* folder, PortLocks& locks) {
    locks.count = 0;
    char resolved[PATH_MAX];
    if (realpath(device, resolved) == nullptr) {
        return false;
    }
    const char* names[] = {base_name(device), base_name(resolved)};
    // "/" resolves to no name at all.
    const bool one_name = std::strcmp(names[0], names[1]) == 0 || names[1][0] == '\0';
    for (int i = 0; i < (one_name ? 1 : 2); ++i) {
        switch (take_lock(folder, names[i], locks.paths[locks.count])) {
        case LockTaken::taken: ++locks.count; break;
        case LockTaken::without: break;
        case LockTaken::held:
            unlock_port(locks);
            locks.count = 0;
            return false;
        }
    }
    return true;
}

void unlock_port(const PortLocks& locks) {
    for (int i = 0; i < locks.count; ++i) {
        give_back_lock(locks.paths[i].text);
    }
}

} // namespace kernel32_posix
