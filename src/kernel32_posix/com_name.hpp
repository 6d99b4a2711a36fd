// Where a Windows comm port name leads on a POSIX system.
#pragma once

#include <cstddef>

namespace kernel32_posix {

// The n of "\\.\COMn" (n from 1 to 256, no leading zero); 0 for any other
// name.
unsigned com_port_number(const char* name);

// Where "\\.\COMn" leads: "<folder>/COMn" when an entry of that name exists,
// else the legacy "<folder>/ttyS<n-1>". COMn is the number an administrator
// gave a device, as in Windows' Device Manager: a link made by a udev rule
// (SYMLINK+="COM4"), which only root can make in /dev. Once it exists it is
// the port, even when what it names is gone: the open then fails rather than
// reaching another device. Writes the path into `path` and returns true;
// returns false for any other name, or when the path does not fit.
bool com_device_path(const char* name, const char* folder, char* path, std::size_t size);

} // namespace kernel32_posix
