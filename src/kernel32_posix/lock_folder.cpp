#include "kernel32_posix/lock_folder.hpp"

namespace kernel32_posix {

const char lock_folder[] = KERNEL32_POSIX_LOCK_FOLDER;

} // namespace kernel32_posix
