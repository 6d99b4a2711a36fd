# PROBE_SOURCE_DATE_EPOCH: the one time every packaged file, every package and
# probe.exe's build carry, so that two builds of the same sources give the
# same bytes. Taken, first that applies, from SOURCE_DATE_EPOCH in the
# environment (as distributions' build machines set it), the last commit of
# this project's git checkout, or, for sources unpacked from a tarball (git
# archive gives every file the commit's time), the time of CMakeLists.txt.
# A build inside another build passes it on with -DPROBE_SOURCE_DATE_EPOCH.
if(DEFINED PROBE_SOURCE_DATE_EPOCH)
  set(from "the build that started this one")
elseif(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(PROBE_SOURCE_DATE_EPOCH $ENV{SOURCE_DATE_EPOCH})
  set(from "SOURCE_DATE_EPOCH")
else()
  find_package(Git QUIET)
  if(GIT_FOUND)
    # Only a checkout of this project counts, not one the sources sit in.
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --show-toplevel
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE failed ERROR_QUIET)
    if(NOT failed AND top STREQUAL PROJECT_SOURCE_DIR)
      execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
                      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                      OUTPUT_VARIABLE PROBE_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
                      RESULT_VARIABLE failed ERROR_QUIET)
      set(from "the last commit")
    endif()
  endif()
  if(NOT PROBE_SOURCE_DATE_EPOCH)
    file(TIMESTAMP ${PROJECT_SOURCE_DIR}/CMakeLists.txt PROBE_SOURCE_DATE_EPOCH "%s" UTC)
    set(from "the time of CMakeLists.txt (not a git checkout of this project)")
  endif()
endif()
if(NOT PROBE_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  message(FATAL_ERROR "the packages' time '${PROBE_SOURCE_DATE_EPOCH}' (from ${from}) is not "
                      "seconds since 1970")
endif()
message(STATUS "Packaged files' time: ${PROBE_SOURCE_DATE_EPOCH}, from ${from}")
