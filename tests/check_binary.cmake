# Checks that the shipped program costs no more to start than C would: it
# loads the C library alone, runs no static constructors and allocates
# nothing itself.
#   cmake -DBINARY=path/to/probe -P check_binary.cmake

execute_process(COMMAND readelf -d ${BINARY} OUTPUT_VARIABLE dynamic RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "readelf failed on ${BINARY}")
endif()
string(REGEX MATCHALL "Shared library: \\[[^]]*\\]" needed "${dynamic}")
if(NOT needed STREQUAL "Shared library: [libc.so.6]")
  message(FATAL_ERROR "probe must load only libc.so.6, it loads: ${needed}")
endif()

execute_process(COMMAND nm ${BINARY} OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "nm failed on ${BINARY}")
endif()
if(symbols MATCHES "_GLOBAL__sub_I")
  message(FATAL_ERROR "probe has static constructors")
endif()
if(symbols MATCHES " U (malloc|calloc|realloc|_Znwm|_Znam)[@\n]")
  message(FATAL_ERROR "probe allocates memory")
endif()
message(STATUS "probe loads only libc.so.6, has no static constructors and allocates nothing")
