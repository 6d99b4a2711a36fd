// The folder in which comm ports are looked up (see com_name.hpp): "/dev"
// for the shipped program. Fixed when the program is built, so no run can be
// pointed elsewhere; the test build looks in its working directory, by the
// same rule.
#pragma once

namespace kernel32_posix {

extern const char device_folder[];

} // namespace kernel32_posix
