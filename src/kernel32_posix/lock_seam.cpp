#include "kernel32_posix/lock_seam.hpp"

#if KERNEL32_POSIX_LOCK_SEAM
#include <csignal>
#include <cstdlib>
#include <cstring>
#endif

namespace kernel32_posix {

#if KERNEL32_POSIX_LOCK_SEAM
void lock_step(LockStep step) {
    constexpr const char* names[] = {"made", "found", "judged", "removing", "linked"};
    const char* wanted = std::getenv("KERNEL32_POSIX_STOP_AT");
    if (wanted != nullptr && std::strcmp(wanted, names[static_cast<int>(step)]) == 0) {
        std::raise(SIGSTOP);
    }
}
#else
void lock_step(LockStep) {}
#endif

} // namespace kernel32_posix
