# 32-bit Windows (x86), cross-compiled with Debian's MinGW-w64.
set(PROBE_TRIPLE i686-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-cross.cmake)
