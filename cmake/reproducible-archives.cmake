# Run by cpack after each package it makes. CPack writes a .tar.gz's and a
# .zip's members in the order the file system lists them, owned by whoever
# builds, and the .deb's outer members with the modes the builder's umask
# gives. Here they are made the same every time: the .tar.gz and the .zip
# packed again sorted by name, owned by root (0), every member at the
# sources' time, nothing writable but by its owner, the gzip header without a
# time; the .deb's members rw-r--r--.
set(epoch ${CPACK_PROBE_SOURCE_DATE_EPOCH})

# run(COMMAND...): in the folder the package is unpacked to.
function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${tree} RESULT_VARIABLE failed)
  if(failed)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "${command}: ${failed}")
  endif()
endfunction()

# The .deb is an ar archive: after its 8-byte signature, each member has a
# 60-byte header (its mode at 40, 8 characters; its size at 48, 10), then its
# bytes, padded to an even length.
function(fix_deb_member_modes deb)
  file(SIZE ${deb} size)
  set(offset 8)
  while(offset LESS size)
    file(READ ${deb} header OFFSET ${offset} LIMIT 60)
    string(SUBSTRING "${header}" 40 8 mode)
    string(SUBSTRING "${header}" 48 10 length)
    string(STRIP "${length}" length)
    if(NOT mode STREQUAL "100644  ")
      file(WRITE ${deb}.mode "100644  ")
      math(EXPR at "${offset} + 40")
      execute_process(COMMAND dd if=${deb}.mode of=${deb} bs=1 seek=${at} conv=notrunc status=none
                      RESULT_VARIABLE failed)
      file(REMOVE ${deb}.mode)
      if(failed)
        message(FATAL_ERROR "could not set the mode of a member of ${deb}")
      endif()
    endif()
    math(EXPR offset "${offset} + 60 + ${length} + ${length} % 2")
  endwhile()
endfunction()

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(package MATCHES "\\.deb$")
    fix_deb_member_modes(${package})
  endif()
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
    run(tar --create --format=gnu --sort=name --owner=root:0 --group=root:0 --mtime=@${epoch} --mode=go-w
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
