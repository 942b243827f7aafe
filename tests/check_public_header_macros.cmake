# SPDX-License-Identifier: Apache-2.0
# Preprocesses each installed header alone, as a host would include it, and
# fails when one brings in the system-call or futex macros (SYS_*, __NR_*,
# FUTEX_*) of <sys/syscall.h> and <linux/futex.h>: the library's internals
# stay out of its hosts' translation units.
#
#   cmake -DCXX=<compiler> -DHEADERS=<h1|h2|...> -DINCLUDES=<d1|d2|...> -P check_public_header_macros.cmake
string(REPLACE "|" ";" headers "${HEADERS}")
string(REPLACE "|" ";" includes "${INCLUDES}")
set(flags)
foreach(dir IN LISTS includes)
  list(APPEND flags "-I${dir}")
endforeach()
set(failed 0)
list(LENGTH headers count)
if(count EQUAL 0)
  message(FATAL_ERROR "no header to check")
endif()
foreach(header IN LISTS headers)
  execute_process(COMMAND ${CXX} -std=c++17 -E -dM -x c++ ${flags} ${header}
    OUTPUT_VARIABLE macros ERROR_VARIABLE errors RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(SEND_ERROR "${header}: does not preprocess alone:\n${errors}")
    set(failed 1)
    continue()
  endif()
  string(REGEX MATCHALL "#define (SYS_|__NR_|FUTEX_)[A-Za-z0-9_]*" found "${macros}")
  list(LENGTH found n)
  if(n GREATER 0)
    list(GET found 0 first)
    message(SEND_ERROR "${header}: ${n} system-call or futex macros, such as '${first}'")
    set(failed 1)
  else()
    message(STATUS "${header}: clean")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "installed headers bring in system-call or futex macros")
endif()
