# Read by cpack before each package it makes, with CPACK_GENERATOR set to
# that package's generator.
set(build ${CPACK_PROBE_BUILD_DIR})
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_INSTALL_CMAKE_PROJECTS ${build} probe program / ${build} probe debian /)
elseif(CPACK_GENERATOR STREQUAL "ZIP" AND CPACK_PROBE_WINDOWS_DIR)
  # The .zip made beside the Linux packages holds the cross-built probe.exe.
  set(CPACK_INSTALL_CMAKE_PROJECTS ${CPACK_PROBE_WINDOWS_DIR} probe ALL /)
  set(CPACK_PACKAGE_FILE_NAME
      "probe-${CPACK_PACKAGE_VERSION}-windows-${CPACK_PROBE_WINDOWS_PROCESSOR}")
else()
  set(CPACK_INSTALL_CMAKE_PROJECTS ${build} probe program / ${build} probe licence /)
endif()

# In a cross build: libc6 at the newest glibc symbol version the program
# calls for, as Debian's libc6 symbols file would give it.
if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_PROBE_LIBC_FROM_SYMBOLS)
  execute_process(COMMAND readelf --dyn-syms --wide ${CPACK_PROBE_PROGRAM}
                  OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
  string(REGEX MATCHALL "@GLIBC_[0-9.]+" versions "${symbols}")
  if(failed OR NOT versions)
    message(FATAL_ERROR "no glibc symbol versions found in ${CPACK_PROBE_PROGRAM}")
  endif()
  set(newest 0)
  foreach(version IN LISTS versions)
    string(REPLACE "@GLIBC_" "" version "${version}")
    if(version VERSION_GREATER newest)
      set(newest ${version})
    endif()
  endforeach()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= ${newest})")
endif()
