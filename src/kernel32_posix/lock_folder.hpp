// The folder of the serial ports' lock files: "/var/lock" for the shipped
// program. Fixed when the program is built, as the device folder is, so no
// run can be pointed elsewhere; the test build keeps them in its working
// directory, beside the port.
#pragma once

namespace kernel32_posix {

extern const char lock_folder[];

} // namespace kernel32_posix
