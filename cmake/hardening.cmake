# Hardening of the shipped program, as the distributions build theirs: the
# flags as data, one row each, given to every target that links
# program_hardening (through program_compile_flags: the program, its
# libraries and the test build of it, so that the tests run the code as it is
# shipped). tools/check-hardening.sh reads the result from the packages.
#
# Each row: the system, the processors (a comma list, * for any), what the
# flags are for, then the flags.
#   compile  every compile of the program's sources
#   fortify  only where the build optimises: glibc's checked calls need it,
#            and warn (fatal here) without it
#   link     every link of the program
# A packager's own CFLAGS/CXXFLAGS/LDFLAGS come first and these after them,
# so where theirs say less (Debian's CPPFLAGS say FORTIFY level 2) these
# decide. FORTIFY is undefined first, and through -Wp as Fedora's flags give
# it, which the compiler passes on after every -D: a level given before it
# would otherwise clash with it, a warning and so fatal here.
set(probe_hardening_rows
  "Linux   *       compile -fstack-protector-strong -fPIE"
  # Where GCC 12 probes each page of a large stack frame; for riscv64 it
  # takes the flag and does nothing.
  "Linux   x86_64,aarch64,arm,armv5te compile -fstack-clash-protection"
  "Linux   *       fortify -Wp,-U_FORTIFY_SOURCE,-D_FORTIFY_SOURCE=3"
  "Linux   *       link    -Wl,-z,relro,-z,now -Wl,-z,noexecstack"
  "Linux   x86_64  compile -fcf-protection=full"
  "Linux   aarch64 compile -mbranch-protection=standard"
  # Windows: what the linker gives, said here so that it cannot drift. No
  # stack protector nor FORTIFY: with MinGW-w64 10 both come from libssp,
  # whose set-up is a static constructor that imports ADVAPI32.dll, a DLL
  # more than probe.exe needs.
  "Windows *       link    -Wl,--dynamicbase,--nxcompat"
  "Windows x86_64  link    -Wl,--high-entropy-va")

# A static program is PIE too (-static-pie) where Debian 12's C library has
# the start file for it (rcrt1.o); elsewhere it is plain static, loaded at a
# fixed address.
set(probe_static_pie_processors x86_64 aarch64)

# The flags of every row for SYSTEM (Linux, Windows) and PROCESSOR, FORTIFY
# included, and on Linux -pie: what an optimised build of the program gets
# there. The hardening check's own tests
# (tests/checks/check_hardening_test.sh) build with them.
function(probe_hardened_flags_for wanted_system processor out)
  set(flags)
  foreach(row IN LISTS probe_hardening_rows)
    separate_arguments(row UNIX_COMMAND "${row}")
    list(POP_FRONT row system processors kind)
    string(REPLACE "," ";" processors "${processors}")
    if(system STREQUAL wanted_system AND (processors STREQUAL "*" OR processor IN_LIST processors))
      list(APPEND flags ${row})
    endif()
  endforeach()
  if(wanted_system STREQUAL "Linux")
    list(APPEND flags -pie)
  endif()
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

option(PROBE_HARDENING "Build the program with the hardening flags of cmake/hardening.cmake (OFF only to measure their cost)" ON)

add_library(program_hardening INTERFACE)
set(PROBE_HARDENING_FLAGS)
if(PROBE_HARDENING AND NOT MSVC)
  foreach(row IN LISTS probe_hardening_rows)
    separate_arguments(row UNIX_COMMAND "${row}")
    list(POP_FRONT row system processors kind)
    string(REPLACE "," ";" processors "${processors}")
    if(NOT system STREQUAL CMAKE_SYSTEM_NAME
       OR NOT (processors STREQUAL "*" OR CMAKE_SYSTEM_PROCESSOR IN_LIST processors))
      continue()
    endif()
    if(kind STREQUAL "compile")
      target_compile_options(program_hardening INTERFACE ${row})
      list(APPEND PROBE_HARDENING_FLAGS ${row})
    elseif(kind STREQUAL "fortify")
      target_compile_options(program_hardening INTERFACE
                             "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:${row}>")
      if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
        list(APPEND PROBE_HARDENING_FLAGS ${row})
      endif()
    elseif(kind STREQUAL "link")
      target_link_options(program_hardening INTERFACE ${row})
      list(APPEND PROBE_HARDENING_FLAGS ${row})
    else()
      message(FATAL_ERROR "hardening.cmake: no such kind of flags: ${kind}")
    endif()
  endforeach()
endif()

# How the program is linked: PIE, or with PROBE_STATIC static(-pie).
if(WIN32)
  set(PROBE_LINK_KIND "")
elseif(PROBE_STATIC AND PROBE_HARDENING AND CMAKE_SYSTEM_PROCESSOR IN_LIST probe_static_pie_processors)
  set(PROBE_LINK_KIND -static-pie)
elseif(PROBE_STATIC)
  set(PROBE_LINK_KIND -static)
elseif(PROBE_HARDENING)
  set(PROBE_LINK_KIND -pie)
endif()
list(APPEND PROBE_HARDENING_FLAGS ${PROBE_LINK_KIND})

# The same flags for the benchmark's C baseline (bench/startup.py), so that
# it measures probe against C built alike.
list(JOIN PROBE_HARDENING_FLAGS "\n" hardening_lines)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/hardening-flags.txt CONTENT "${hardening_lines}\n")
