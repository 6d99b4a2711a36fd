# Read by cpack before each package it makes, with CPACK_GENERATOR set to
# that package's generator.
set(build ${CPACK_PROBE_BUILD_DIR})
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_INSTALL_CMAKE_PROJECTS ${build} probe program / ${build} probe debian / ${build} probe unattended-usr /)
elseif(CPACK_GENERATOR STREQUAL "RPM")
  set(CPACK_INSTALL_CMAKE_PROJECTS ${build} probe program / ${build} probe rpm / ${build} probe unattended-usr /)
elseif(CPACK_GENERATOR STREQUAL "ZIP" AND CPACK_PROBE_WINDOWS_DIR)
  # The .zip made beside the Linux packages holds the cross-built probe.exe.
  set(CPACK_INSTALL_CMAKE_PROJECTS ${CPACK_PROBE_WINDOWS_DIR} probe ALL /)
  set(CPACK_PACKAGE_FILE_NAME
      "probe-${CPACK_PACKAGE_VERSION}-windows-${CPACK_PROBE_WINDOWS_PROCESSOR}")
else()
  set(CPACK_INSTALL_CMAKE_PROJECTS ${build} probe program / ${build} probe licence / ${build} probe unattended /)
endif()

# Every archived file and every archive gets the sources' time, whenever
# and wherever they are built; cpack, rpmbuild and the post-build step read it
# from here.
set(ENV{SOURCE_DATE_EPOCH} ${CPACK_PROBE_SOURCE_DATE_EPOCH})

# The newest glibc symbol version the program calls for: what the .rpm, and
# a cross-built .deb (whose C library dpkg-shlibdeps cannot see), require.
if(CPACK_GENERATOR STREQUAL "RPM" OR (CPACK_GENERATOR STREQUAL "DEB" AND CPACK_PROBE_LIBC_FROM_SYMBOLS))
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
  set(CPACK_RPM_PACKAGE_REQUIRES "glibc >= ${newest}")
endif()
