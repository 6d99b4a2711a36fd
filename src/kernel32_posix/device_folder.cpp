#include "kernel32_posix/device_folder.hpp"

namespace kernel32_posix {

const char device_folder[] = KERNEL32_POSIX_DEVICE_FOLDER;

} // namespace kernel32_posix
