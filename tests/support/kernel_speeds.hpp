#pragma once

#include <cstdint>

namespace testing_support {

// A terminal's speeds as the kernel holds them (TCGETS2): what a driver
// runs the line at, whichever call and encoding set them.
struct KernelSpeeds {
    unsigned input;
    unsigned output;
};

// False, with errno, where the kernel or an emulator has no TCGETS2.
bool kernel_speeds(int fd, KernelSpeeds& speeds);

// How a program writes a speed into c_cflag: one of the B constants (stty,
// glibc before 2.42), or BOTHER and the number itself (TCSETS2, as Wine 10
// and glibc 2.42 do).
enum class SpeedEncoding : std::uint8_t { codes, numbers };

// Sets the line's two speeds with TCSETS2, in that encoding (an input of 0:
// none of its own, as the output), the rest of the line as it is. False, with errno, where the
// kernel or emulator refuses; with EINVAL for a number that has no B constant.
bool set_kernel_speeds(int fd, unsigned input, unsigned output, SpeedEncoding encoding);

} // namespace testing_support
