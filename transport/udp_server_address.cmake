# SPDX-License-Identifier: Apache-2.0
# The check of the address at which init_UDP_client aims its start-up
# datagrams (ECHO_UDP_SERVER_ADDRESS), made when configuring.
#
# The address goes into the object as text and is converted by inet_addr when
# the client starts. inet_addr takes more than a dotted address ("127.1",
# "0x7f.0.0.1"), reads a part with a leading zero as octal ("010" is 8) and
# turns a part above 255 into a wrong address or INADDR_NONE without a word.
# So only the plain form is taken: four decimal numbers from 0 to 255
# separated by dots, each without a leading zero ("0" itself is fine), and
# nothing else (no blank, sign, name or list). Every address has exactly one
# such spelling, and inet_addr and inet_pton read it alike.

# Sets <out_var> to "" when <address> is taken, else to the reason it is not.
function(echo_udp_server_address_problem address out_var)
  set(problem "")
  if(NOT address MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
    set(problem "it is not four decimal numbers separated by dots")
  else()
    # Each MATCHES below resets CMAKE_MATCH_<n>: take the parts first.
    set(parts "${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}" "${CMAKE_MATCH_3}" "${CMAKE_MATCH_4}")
    foreach(part IN LISTS parts)
      string(LENGTH "${part}" digits)
      if(part MATCHES "^0[0-9]")
        set(problem "part '${part}' has a leading zero, which inet_addr reads as octal")
        break()
      elseif(digits GREATER 3 OR part GREATER 255)
        set(problem "part '${part}' is above 255")
        break()
      endif()
    endforeach()
  endif()
  set(${out_var} "${problem}" PARENT_SCOPE)
endfunction()

# Stops the configuration with a message unless <address> is taken.
function(echo_check_udp_server_address address)
  echo_udp_server_address_problem("${address}" problem)
  if(problem)
    message(FATAL_ERROR
            "UDP server address '${address}' (ECHO_UDP_SERVER_ADDRESS) is not an IPv4 address: "
            "${problem}. Give four decimal numbers from 0 to 255 separated by dots, without "
            "leading zeros, such as 192.0.2.10.")
  endif()
endfunction()
