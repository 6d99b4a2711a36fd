# The body of the Windows cross toolchains: Debian's MinGW-w64 for
# PROBE_TRIPLE, with posix threads. Included by a toolchain file, which names
# the triple and the processor.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${PROBE_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PROBE_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${PROBE_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${PROBE_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
