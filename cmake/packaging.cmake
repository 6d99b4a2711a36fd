# Packages made with CPack, all from the install rules: on Linux a .deb and a
# .tar.gz of the same tree, on Windows a .zip. With PROBE_PACKAGE_WINDOWS the
# Linux build also cross-builds probe.exe and packs its .zip beside them, so
# one cpack run makes all three (cmake --workflow --preset package).

set(CPACK_PACKAGE_NAME probe)
set(CPACK_PACKAGE_VENDOR "The probe developers")
set(CPACK_PACKAGE_CONTACT "probe developers <probe@example.org>"
    CACHE STRING "Maintainer of the packages, as Name <address>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "probe opens the fourth serial port (COM4, /dev/ttyS3 on Linux) for its sole
use, sets the line to 9600 baud, 8 data bits, no parity and 1 stop bit, sends
the query byte 0x3F and prints the device's six-byte answer as a text line and
a hex line. It takes no arguments and reads no files or settings; its exit
status tells whether the exchange completed.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_SOURCE_GENERATOR "")

# Names say version, system and processor: probe-1.0-linux-aarch64.tar.gz.
# CMake calls every 32-bit ARM "arm"; the name says armhf, as the .deb does,
# for the float ABI decides on which boards the program runs.
string(TOLOWER "${CMAKE_SYSTEM_NAME}" system)
set(package_processor ${CMAKE_SYSTEM_PROCESSOR})
if(package_processor STREQUAL arm)
  set(package_processor armhf)
endif()
set(CPACK_PACKAGE_FILE_NAME "probe-${PROJECT_VERSION}-${system}-${package_processor}")

if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR DEB TGZ)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  # Cross-built packages get the target's Debian architecture, not the
  # machine's that dpkg gives.
  if(NOT CMAKE_CROSSCOMPILING)
    find_program(DPKG dpkg)
    if(DPKG)
      execute_process(COMMAND ${DPKG} --print-architecture
                      OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
                      OUTPUT_STRIP_TRAILING_WHITESPACE)
    endif()
  else()
    set(debian_architectures x86_64=amd64 aarch64=arm64 arm=armhf i686=i386)
    foreach(pair IN LISTS debian_architectures)
      string(REPLACE "=" ";" pair "${pair}")
      list(GET pair 0 processor)
      list(GET pair 1 architecture)
      if(CMAKE_SYSTEM_PROCESSOR STREQUAL processor)
        set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${architecture})
      endif()
    endforeach()
    if(NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
      message(FATAL_ERROR "no Debian architecture known for ${CMAKE_SYSTEM_PROCESSOR}")
    endif()
    # dpkg-shlibdeps cannot look into a cross toolchain's C library; the
    # dependency comes from the program's own symbol versions instead.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
    set(CPACK_PROBE_LIBC_FROM_SYMBOLS ON)
    set(CPACK_PROBE_PROGRAM ${CMAKE_BINARY_DIR}/src/probe)
    set(CPACK_PROBE_EMULATOR "${CMAKE_CROSSCOMPILING_EMULATOR}")
  endif()
endif()

# Which components each package takes: the licence as copyright in the .deb,
# as LICENSE elsewhere. Read by cpack once per package it makes.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack-components.cmake)
set(CPACK_PROBE_BUILD_DIR ${CMAKE_BINARY_DIR})

option(PROBE_PACKAGE_WINDOWS "Also cross-build probe.exe and pack its .zip" OFF)
if(PROBE_PACKAGE_WINDOWS AND NOT WIN32)
  include(ExternalProject)
  set(CPACK_PROBE_WINDOWS_DIR ${CMAKE_BINARY_DIR}/windows)
  set(CPACK_PROBE_WINDOWS_PROCESSOR x86_64)
  ExternalProject_Add(probe_windows_package
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${CPACK_PROBE_WINDOWS_DIR}
    CMAKE_GENERATOR Ninja
    CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/mingw-w64-${CPACK_PROBE_WINDOWS_PROCESSOR}.cmake
               -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
    BUILD_ALWAYS ON
    INSTALL_COMMAND "")
  list(APPEND CPACK_GENERATOR ZIP)
endif()

include(CPack)
