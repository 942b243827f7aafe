#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks the symbols of the built transport libraries (static archives or
# shared libraries):
#   - the shared settings (the trace stream, whether the fatal paths end the
#     process) are defined in the trace library only, and the TCP and UDP
#     libraries use them from there, so that a process linking both holds
#     one of each;
#   - each library makes visible (exports, for a shared library; gives
#   default visibility, for an archive that a host may link into its own
#   shared library) exactly the functions its header marks
#   ECHO_TRANSPORT_API: everything else stays hidden.
#
#   check_transport_symbols.sh <readelf> <header dir> <trace lib> <tcp lib> <udp lib>
set -euo pipefail

readelf_tool=$1
headers=$2
trace_lib=$3
tcp_lib=$4
udp_lib=$5

status=0
report_failure() {
  echo "transport symbols: $*" >&2
  status=1
}

# The functions a header marks ECHO_TRANSPORT_API, sorted.
api_of() {
  sed -n 's/^ECHO_TRANSPORT_API .*[ *]\([A-Za-z_][A-Za-z0-9_]*\)(.*/\1/p' "$1" | sort
}

# The symbol table that counts for users: the dynamic symbols of a shared
# library, the symbols of an archive's objects.
symbols() {
  case "$1" in
    *.so*) "$readelf_tool" -W --dyn-syms "$1" ;;
    *) "$readelf_tool" -W --syms "$1" ;;
  esac
}

# The symbols a library defines with default visibility, sorted.
visible_symbols() {
  symbols "$1" | awk 'NF >= 8 && ($5 == "GLOBAL" || $5 == "WEAK") && $6 == "DEFAULT" && $7 != "UND" {
    sub(/@.*/, "", $8); print $8 }' | sort -u
}

# The symbols a library needs from elsewhere.
undefined_symbols() {
  symbols "$1" | awk 'NF >= 8 && $7 == "UND" { sub(/@.*/, "", $8); print $8 }' | sort -u
}

check_library() {
  local lib=$1 header=$2
  local expected actual
  expected=$(api_of "$headers/$header")
  actual=$(visible_symbols "$lib")
  [ -n "$expected" ] || report_failure "no ECHO_TRANSPORT_API function found in $header"
  if [ "$expected" != "$actual" ]; then
    report_failure "$(basename "$lib") makes other symbols visible than $header declares:"
    diff <(echo "$expected") <(echo "$actual") | sed -n 's/^[<>]/  &/p' >&2 || true
  fi
}

check_library "$trace_lib" transport_trace.h
check_library "$tcp_lib" TCP_API.h
check_library "$udp_lib" UDP_API.h

# The modules take the settings from the trace library instead of holding
# settings of their own.
for lib in "$tcp_lib" "$udp_lib"; do
  for getter in echo_transport_get_trace echo_transport_get_exit_on_failure; do
    undefined_symbols "$lib" | grep -qx "$getter" ||
      report_failure "$(basename "$lib") does not use the trace library's setting ($getter)"
  done
done

[ "$status" -eq 0 ] && echo "transport symbols: one of each shared setting, only the marked functions visible"
exit "$status"
