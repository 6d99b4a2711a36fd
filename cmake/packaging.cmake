# Packages made with CPack, all from the install rules: on Linux a .deb and a
# .tar.gz of the same tree (and with PROBE_PACKAGE_RPM an .rpm), on Windows a
# .zip. With PROBE_PACKAGE_WINDOWS the Linux build also cross-builds probe.exe
# for 64-bit and 32-bit Windows and packs their .zips beside them
# (cmake --workflow --preset package). The same sources give the same bytes:
# every time in them is the sources' own (source-date-epoch.cmake).

set(CPACK_PACKAGE_NAME probe)
set(CPACK_PACKAGE_VENDOR "The probe developers")
# The project has no mail address. A packager who publishes the packages sets
# both at configure time: the .deb's Maintainer (and the changelogs' author),
# which Debian wants as Name <address>, here an address in .invalid, a domain
# that is never anyone's; and where the manual page sends bug reports.
set(CPACK_PACKAGE_CONTACT "probe developers <no-mail@probe.invalid>"
    CACHE STRING "Maintainer of the packages, as Name <address>")
set(PROBE_BUG_REPORTS "to the project's repository, where these sources come from"
    CACHE STRING "Where the manual page sends bug reports, in words that finish 'Report a bug ...'")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "probe opens the fourth serial port (COM4: on Linux /dev/COM4, a link a udev
rule makes, else /dev/ttyS3) for its sole use, sets the line to 9600 baud,
8 data bits, no parity and 1 stop bit, sends the query byte 0x3F and prints
the device's six-byte answer as a text line and a hex line. It takes no
arguments and reads no files or settings; its exit status tells whether the
exchange completed.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_SOURCE_GENERATOR "")

# The user's pages of doc/, by name: installed beside the README
# (doc/CMakeLists.txt; in the .zips in doc/), in the .rpm marked as
# documentation, and checked in each package (tools/check-packages.sh). The
# developers' pages (development, tests, benchmark, packaging, reproducible
# builds, the simulator, the peers, the notes on how the port is treated)
# stay in the sources.
set(PROBE_DOCUMENTATION_PAGES boards.md windows.md)
set(CPACK_PROBE_DOCUMENTATION_PAGES ${PROBE_DOCUMENTATION_PAGES})

# The programs the packages are made with, as "program Debian-package",
# checked below once every package is known.
set(package_tools)

include(${CMAKE_CURRENT_LIST_DIR}/source-date-epoch.cmake)
set(CPACK_PROBE_SOURCE_DATE_EPOCH ${PROBE_SOURCE_DATE_EPOCH})

# Each processor as Debian and RPM name it: "arm" is armhf (ARMv7), armv5te
# Debian's armel.
set(package_architectures
    "x86_64  amd64   x86_64"
    "aarch64 arm64   aarch64"
    "arm     armhf   armv7hl"
    "armv5te armel   armv5tel"
    "riscv64 riscv64 riscv64"
    "i686    i386    i686")
foreach(row IN LISTS package_architectures)
  separate_arguments(row UNIX_COMMAND "${row}")
  list(GET row 0 processor)
  if(CMAKE_SYSTEM_PROCESSOR STREQUAL processor)
    list(GET row 1 debian_architecture)
    list(GET row 2 rpm_architecture)
  endif()
endforeach()

# Names say version, system and processor: probe-1.0-linux-aarch64.tar.gz.
# On 32-bit ARM the name says armhf or armel, as the .deb does, for that
# decides on which boards the program runs; a static program's says so, as it
# runs whatever the board's system is.
string(TOLOWER "${CMAKE_SYSTEM_NAME}" system)
set(package_processor ${CMAKE_SYSTEM_PROCESSOR})
if(debian_architecture MATCHES "^arm(hf|el)$")
  set(package_processor ${debian_architecture})
endif()
if(PROBE_STATIC)
  string(APPEND package_processor -static)
endif()
set(CPACK_PACKAGE_FILE_NAME "probe-${PROJECT_VERSION}-${system}-${package_processor}")

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  # Windows calls 32-bit x86 plain x86.
  if(CMAKE_SYSTEM_PROCESSOR STREQUAL "i686")
    set(CPACK_PACKAGE_FILE_NAME "probe-${PROJECT_VERSION}-windows-x86")
  endif()
else()
  if(NOT debian_architecture)
    message(FATAL_ERROR "no Debian or RPM architecture known for ${CMAKE_SYSTEM_PROCESSOR}")
  endif()
  # A statically linked program goes in the .tar.gz alone: Debian and RPM
  # packages link against the system's libraries.
  if(PROBE_STATIC)
    set(CPACK_GENERATOR TGZ)
    if(PROBE_PACKAGE_RPM)
      message(FATAL_ERROR "PROBE_STATIC makes the .tar.gz alone; leave PROBE_PACKAGE_RPM off")
    endif()
  else()
    set(CPACK_GENERATOR DEB TGZ)
  endif()
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_PROBE_PROGRAM ${CMAKE_BINARY_DIR}/src/probe)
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
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${debian_architecture})
    # dpkg-shlibdeps cannot look into a cross toolchain's C library; the
    # dependency comes from the program's own symbol versions instead.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
    set(CPACK_PROBE_LIBC_FROM_SYMBOLS ON)
    set(CPACK_PROBE_EMULATOR "${CMAKE_CROSSCOMPILING_EMULATOR}")
  endif()

  # The .rpm: the same program, manual page and README, the licence where
  # RPM-based systems keep licences, each marked as what it is. It requires
  # glibc at the newest symbol version the program calls for, read from the
  # program as for a cross-built .deb.
  option(PROBE_PACKAGE_RPM "Also make an .rpm (needs rpmbuild)" OFF)
  if(PROBE_PACKAGE_RPM)
    list(APPEND package_tools "rpmbuild rpm")
    list(APPEND CPACK_GENERATOR RPM)
    set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
    set(CPACK_RPM_PACKAGE_RELEASE 1)
    set(CPACK_RPM_PACKAGE_ARCHITECTURE ${rpm_architecture})
    set(CPACK_RPM_PACKAGE_LICENSE MIT)
    set(CPACK_RPM_PACKAGE_GROUP "Applications/System")
    set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
    set(CPACK_PACKAGE_RELOCATABLE OFF)
    set(CPACK_RPM_PACKAGE_AUTOREQPROV OFF)
    # The system owns these folders, not the package.
    set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
        /usr/share/man /usr/share/man/man1 /usr/share/licenses /usr/lib/systemd
        /usr/lib/systemd/system)
    # Under /usr, CPack's prefix for an .rpm.
    set(CPACK_RPM_USER_FILELIST
        "%doc /usr/${CMAKE_INSTALL_DOCDIR}/README.md"
        "%doc /usr/${CMAKE_INSTALL_DOCDIR}/examples/99-com4.rules"
        "%license /usr/${CMAKE_INSTALL_DATAROOTDIR}/licenses/probe/LICENSE")
    foreach(page IN LISTS PROBE_DOCUMENTATION_PAGES)
      list(APPEND CPACK_RPM_USER_FILELIST "%doc /usr/${CMAKE_INSTALL_DOCDIR}/${page}")
    endforeach()
    set(CPACK_RPM_CHANGELOG_FILE ${CMAKE_BINARY_DIR}/doc/rpm-changelog)
    # The same bytes from the same sources: the build time from
    # SOURCE_DATE_EPOCH, and every file set to it after the install step
    # (rpmbuild's own clamping would only lower later times, and a checkout's
    # files may be older; the step does nothing else here, as CPack has
    # installed the files as they are packed), no build host, no build-id
    # links.
    string(JOIN "\n" CPACK_RPM_SPEC_MORE_DEFINE
           "%define __spec_install_post find $RPM_BUILD_ROOT -exec touch -h -d @${PROBE_SOURCE_DATE_EPOCH} {} +"
           "%define use_source_date_epoch_as_buildtime 1"
           "%define _buildhost reproducible"
           "%define _build_id_links none"
           "%define packager ${CPACK_PACKAGE_CONTACT}")
  endif()
endif()

# After each package: the .tar.gz and the .zip packed again in a fixed order,
# owner and mode, the .deb's member modes fixed.
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/reproducible-archives.cmake)

# Which components each package takes: the licence as copyright in the .deb,
# as LICENSE elsewhere; probe-log and its units for /usr in the .deb and the
# .rpm, for the build's prefix in the .tar.gz (doc/CMakeLists.txt). Read by cpack once per package it makes.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack-components.cmake)
set(CPACK_PROBE_BUILD_DIR ${CMAKE_BINARY_DIR})

# With PROBE_PACKAGE_WINDOWS, probe.exe is cross-built for 64-bit Windows in
# windows/, packed by this build's cpack, and for 32-bit Windows in
# windows-x86/, whose own cpack makes its .zip (the package preset's second
# step).
option(PROBE_PACKAGE_WINDOWS "Also cross-build probe.exe and pack its .zip" OFF)
if(PROBE_PACKAGE_WINDOWS AND NOT WIN32)
  include(ExternalProject)
  set(CPACK_PROBE_WINDOWS_DIR ${CMAKE_BINARY_DIR}/windows)
  set(CPACK_PROBE_WINDOWS_PROCESSOR x86_64)
  foreach(processor x86_64 i686)
    set(folder windows)
    if(processor STREQUAL "i686")
      set(folder windows-x86)
    endif()
    # A packager's flags (CFLAGS, CXXFLAGS, LDFLAGS, CPPFLAGS in the
    # environment) are for the Linux compiler: MinGW's would fail on them, so
    # the Windows builds are configured without them.
    ExternalProject_Add(probe_${folder}_package
      SOURCE_DIR ${PROJECT_SOURCE_DIR}
      BINARY_DIR ${CMAKE_BINARY_DIR}/${folder}
      CMAKE_COMMAND ${CMAKE_COMMAND} -E env --unset=CFLAGS --unset=CXXFLAGS --unset=LDFLAGS
                    --unset=CPPFLAGS ${CMAKE_COMMAND}
      CMAKE_GENERATOR Ninja
      CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/mingw-w64-${processor}.cmake
                 -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
                 -DPROBE_SOURCE_DATE_EPOCH=${PROBE_SOURCE_DATE_EPOCH}
      BUILD_ALWAYS ON
      INSTALL_COMMAND "")
  endforeach()
  list(APPEND CPACK_GENERATOR ZIP)
endif()

# A missing program is named at configure time, all of them at once, with
# the Debian packages that have them, not at the end of a build one at a time.
# A build made for packaging (the package presets) stops there; any other
# build, which may never be packed, says it in one line and goes on.
option(PROBE_PACKAGING "This build makes packages: stop at configure time if a program they need is missing" OFF)
if("DEB" IN_LIST CPACK_GENERATOR)
  # CPack's .deb generator runs file on every packed file.
  list(APPEND package_tools "file file")
  if(CPACK_DEBIAN_PACKAGE_SHLIBDEPS)
    list(APPEND package_tools "dpkg-shlibdeps dpkg-dev")
  endif()
endif()
if(PROBE_PACKAGE_WINDOWS AND NOT WIN32)
  list(APPEND package_tools "zip zip"
       "x86_64-w64-mingw32-g++-posix g++-mingw-w64-x86-64-posix"
       "i686-w64-mingw32-g++-posix g++-mingw-w64-i686-posix")
endif()
set(missing_packages)
foreach(row IN LISTS package_tools)
  separate_arguments(row UNIX_COMMAND "${row}")
  list(GET row 0 program)
  list(GET row 1 debian_package)
  find_program(PROBE_TOOL_${program} ${program})
  if(NOT PROBE_TOOL_${program})
    list(APPEND missing_packages ${debian_package})
  endif()
endforeach()
if(missing_packages)
  list(JOIN missing_packages " " missing_packages)
  if(PROBE_PACKAGING)
    message(FATAL_ERROR "the packages need programs not found here: apt-get install ${missing_packages}")
  endif()
  message(STATUS "Packages: cpack would need programs not found here: apt-get install ${missing_packages}")
endif()

include(CPack)
