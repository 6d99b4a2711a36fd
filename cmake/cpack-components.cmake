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
