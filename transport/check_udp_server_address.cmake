# SPDX-License-Identifier: Apache-2.0
# The configure-time check of ECHO_UDP_SERVER_ADDRESS (udp_server_address.cmake)
# over a table of addresses, each checked in a cmake process of its own as a
# configuration checks it; then the project itself configured with a refused
# and with a taken address. Nothing is built and nothing is sent.
#
#   cmake -DWORK_DIR=<scratch dir> -DSOURCE_DIR=<project> -DGENERATOR=<generator>
#         -DC_COMPILER=<cc> -DCXX_COMPILER=<c++> -P check_udp_server_address.cmake
#
# With -DADDRESS_FILE=<file> instead, it only checks the address that the file
# holds (the child process of one row).

if(DEFINED ADDRESS_FILE)
  file(READ "${ADDRESS_FILE}" address)
  include("${CMAKE_CURRENT_LIST_DIR}/udp_server_address.cmake")
  echo_check_udp_server_address("${address}")
  return()
endif()

foreach(var WORK_DIR SOURCE_DIR GENERATOR C_COMPILER CXX_COMPILER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not given")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

set(wrong "")
set(row 0)

# One row: the address goes through a file, so that any character reaches the
# check as it is. expected is "" for an address that is taken, else a piece of
# the message that refuses it.
function(check_row address expected)
  math(EXPR n "${row} + 1")
  set(row ${n} PARENT_SCOPE)
  set(file "${WORK_DIR}/address_${n}")
  file(WRITE "${file}" "${address}")
  execute_process(COMMAND "${CMAKE_COMMAND}" "-DADDRESS_FILE=${file}" -P "${CMAKE_CURRENT_LIST_FILE}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  # The message as it reads, without the line breaks that CMake puts in.
  string(REGEX REPLACE "[ \n]+" " " err "${err}")
  if(expected STREQUAL "")
    if(NOT status EQUAL 0)
      string(APPEND wrong "  '${address}' refused: ${err}\n")
    endif()
  elseif(status EQUAL 0)
    string(APPEND wrong "  '${address}' taken, expected refused (${expected})\n")
  else()
    foreach(piece "UDP server address '${address}' (ECHO_UDP_SERVER_ADDRESS) is not an IPv4 address"
                  "${expected}" "Give four decimal numbers from 0 to 255")
      string(REGEX REPLACE "[ \n]+" " " piece "${piece}")
      string(FIND "${err}" "${piece}" at)
      if(at EQUAL -1)
        string(APPEND wrong "  '${address}': no \"${piece}\" in: ${err}\n")
      endif()
    endforeach()
  endif()
  set(wrong "${wrong}" PARENT_SCOPE)
endfunction()

set(not_four "it is not four decimal numbers separated by dots")
set(nl "\n")

# Taken: the plain form, the ends of every part's range.
check_row("127.0.0.1" "")
check_row("0.0.0.0" "")
check_row("255.255.255.255" "")
check_row("192.0.2.10" "")
check_row("10.99.100.249" "")
check_row("1.20.250.9" "")

# Parts above 255, however many digits.
check_row("300.1.2.3" "part '300' is above 255")
check_row("256.0.0.1" "part '256' is above 255")
check_row("1.2.3.260" "part '260' is above 255")
check_row("1.2.999.4" "part '999' is above 255")
check_row("1.2.3.1000" "part '1000' is above 255")
check_row("1.2.3.4294967297" "part '4294967297' is above 255")

# Leading zeros, which inet_addr reads as octal.
check_row("010.0.0.1" "part '010' has a leading zero")
check_row("127.000.000.001" "part '000' has a leading zero")
check_row("1.2.3.04" "part '04' has a leading zero")
check_row("00.1.2.3" "part '00' has a leading zero")

# Other forms that inet_addr takes, and everything else.
check_row("127.1" "${not_four}")
check_row("2130706433" "${not_four}")
check_row("0x7f.0.0.1" "${not_four}")
check_row("1.2.3.4.5" "${not_four}")
check_row("1.2.3." "${not_four}")
check_row(".1.2.3" "${not_four}")
check_row("1..2.3" "${not_four}")
check_row("" "${not_four}")
check_row(" 1.2.3.4" "${not_four}")
check_row("1.2.3.4 " "${not_four}")
check_row("1.2.3.4${nl}" "${not_four}")
check_row("+1.2.3.4" "${not_four}")
check_row("1.-2.3.4" "${not_four}")
check_row("1.2.3.4;5.6.7.8" "${not_four}")
check_row("1.2.3.4/24" "${not_four}")
check_row("1.2.3.4\"" "${not_four}")
check_row("localhost" "${not_four}")
check_row("::1" "${not_four}")

# The project's own configuration applies the check: a refused address stops
# it with the message, a taken one other than the default passes.
function(configure_project address expected_status)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK_DIR}/project" -G "${GENERATOR}"
            "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
            -DECHO_BUILD_TESTS=OFF -DECHO_BUILD_EXAMPLES=OFF -DECHO_BUILD_BENCH=OFF
            -DECHO_INSTALL=OFF "-DECHO_UDP_SERVER_ADDRESS=${address}"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX REPLACE "[ \n]+" " " err "${err}")
  if(expected_status EQUAL 0 AND NOT status EQUAL 0)
    string(APPEND wrong "  the project refused '${address}': ${err}\n")
  elseif(NOT expected_status EQUAL 0)
    string(FIND "${err}" "UDP server address '${address}' (ECHO_UDP_SERVER_ADDRESS) is not an IPv4 address" at)
    if(status EQUAL 0 OR at EQUAL -1)
      string(APPEND wrong "  the project did not refuse '${address}' (status ${status}): ${err}\n")
    endif()
  endif()
  set(wrong "${wrong}" PARENT_SCOPE)
endfunction()

configure_project("300.1.2.3" 1)
configure_project("192.0.2.10" 0)

if(wrong)
  message(FATAL_ERROR "UDP server address check:\n${wrong}")
endif()
message(STATUS "UDP server address check: ${row} addresses as expected, and the project applies the check")
file(REMOVE_RECURSE "${WORK_DIR}")
