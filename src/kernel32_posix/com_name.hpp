// Where a Windows comm port name leads on a POSIX system.
#pragma once

#include <cstddef>

namespace kernel32_posix {

// "\\.\COMn" (n from 1 to 256, no leading zero) is "<folder>/ttyS<n-1>".
// Writes that path into `path` and returns true; returns false for any other
// name, or when the path does not fit.
bool com_device_path(const char* name, const char* folder, char* path, std::size_t size);

} // namespace kernel32_posix
