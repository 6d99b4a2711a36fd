# 32-bit ARM boards older than ARMv7, as the Raspberry Pi Zero, Zero W and 1
# (ARM1176, ARMv6), which Debian's armhf (ARMv7) cannot run: Debian's armel,
# whose code and C library are for ARMv5TE and later, with the soft-float ABI.
# Nothing in the program computes with floating point, so the one build serves
# every 32-bit ARM from ARMv5TE up; linked statically, whatever float ABI the
# board's own system uses. Programs and tests run here on the Pi Zero's CPU.
set(PROBE_TRIPLE arm-linux-gnueabi)
set(CMAKE_SYSTEM_PROCESSOR armv5te)
# Debian's default for armel, said here so that the build cannot drift.
set(CMAKE_C_FLAGS_INIT -march=armv5te)
set(CMAKE_CXX_FLAGS_INIT -march=armv5te)
set(PROBE_QEMU qemu-arm)
set(PROBE_QEMU_OPTIONS -cpu arm1176)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
