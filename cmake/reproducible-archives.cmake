# Run by cpack after each package it makes. CPack writes a .tar.gz's and a
# .zip's members in the order the file system lists them, owned by whoever
# builds; here they are packed again the same way every time: sorted by
# name, owned by root (0), every member at the sources' time, the gzip header
# without a time. (The .deb and the .rpm come out so already.)
set(epoch ${CPACK_PROBE_SOURCE_DATE_EPOCH})

# run(COMMAND...): in the folder the package is unpacked to.
function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${tree} RESULT_VARIABLE failed)
  if(failed)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "${command}: ${failed}")
  endif()
endfunction()

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.(tar\\.gz|zip)$")
    continue()
  endif()
  set(tree ${package}.members)
  file(REMOVE_RECURSE ${tree})
  file(MAKE_DIRECTORY ${tree})
  file(ARCHIVE_EXTRACT INPUT ${package} DESTINATION ${tree})
  file(GLOB top RELATIVE ${tree} ${tree}/*)
  file(REMOVE ${package})
  if(package MATCHES "\\.tar\\.gz$")
    run(tar --create --format=gnu --sort=name --owner=root:0 --group=root:0 --mtime=@${epoch}
            --file=${package}.tar -- ${top})
    run(gzip -9 --no-name ${package}.tar)
    file(RENAME ${package}.tar.gz ${package})
  else()
    # A .zip holds no owner without its Unix extra fields, and its times as
    # local time: UTC here.
    file(GLOB_RECURSE members RELATIVE ${tree} ${tree}/*)
    list(SORT members)
    run(touch --no-dereference --date=@${epoch} -- ${members})
    run(${CMAKE_COMMAND} -E env TZ=UTC0 zip -X -D -q -9 ${package} -- ${members})
  endif()
  file(REMOVE_RECURSE ${tree})
endforeach()
