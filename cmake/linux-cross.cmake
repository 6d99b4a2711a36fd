# The body of the Linux cross toolchains: Debian's cross toolchain for
# PROBE_TRIPLE, with the programs and tests run here under qemu-user, the
# toolchain's libraries as their root. Included by a board's toolchain file,
# which names the triple, the processor and the emulator (and, in
# PROBE_QEMU_OPTIONS, the CPU it emulates, where that matters).
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${PROBE_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${PROBE_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${PROBE_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR ${PROBE_QEMU} ${PROBE_QEMU_OPTIONS} -L /usr/${PROBE_TRIPLE})
