#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the library into temporary prefixes (static, then shared) and
# builds the host project of this directory in every way a host consumes it:
# find_package() of the installed package, pkg-config, and add_subdirectory()
# of the source tree; the example is also built against the installed package.
# Every host program is run. Exits non-zero at the first failure.
#
#   tests/consumer/check_consumers.sh
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

generator=()
if command -v ninja >/dev/null 2>&1; then
  generator=(-G Ninja)
fi

# The library's internal namespaces: nothing in them is exported.
ECHO_INTERNAL_NAMESPACES="cpu_dispatch|filter_kernels|gray_kernels|scan|range_tasks|simd|sse2|avx2|avx512|set_overrides|thread_pool_detail|imaging_detail|line_detail"

fail() {
  echo "consumer check failed: $*" >&2
  exit 1
}

# The host tests registered in a build tree: exactly the host's own.
check_host_tests() {
  local build=$1
  local listed
  listed=$(ctest --test-dir "$build" -N | sed -n 's/^ *Test *#[0-9]*: //p' | sort | tr '\n' ' ')
  [ "$listed" = "host_display_user host_imaging host_transport " ] ||
    fail "the host's test list is '$listed': the library registered tests of its own"
}

# The C++14 host program was compiled as C++17, with the exact floating-point
# flags, because the library's targets pass them on.
check_host_flags() {
  local build=$1
  python3 - "$build/compile_commands.json" <<'EOF' || fail "usage requirements not passed on"
import json, sys
entries = [e for e in json.load(open(sys.argv[1])) if e["file"].endswith("host_imaging.cpp")]
assert entries, "host_imaging.cpp not in the compile commands"
command = entries[0]["command"].split()
for flag in ("-std=c++17", "-ffp-contract=off", "-fno-fast-math"):
    assert flag in command, flag + " missing from: " + " ".join(command)
EOF
}

# The configured host's build type, as its cache holds it.
cached_build_type() {
  sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$1/CMakeCache.txt"
}

# A shared library exports only the public interface: names of namespace
# echo_processing outside its internal namespaces (with what the compiler
# emits for them: type information, virtual tables, guard variables), the C
# transport functions, and the standard library's template instantiations
# (which its headers mark as exported). The symbol's own namespace is read
# from the mangled name, whose first components are the symbol's own; the
# whole demangled signature (parameter types, template arguments) must name
# no internal namespace and no anonymous one either.
check_exported_symbols() {
  local file=$1 include=$2
  local leaked c_functions
  # The C functions are the ones the installed C headers declare.
  c_functions=$(grep -ohE "\b[a-zA-Z_][a-zA-Z_0-9]*\(" "$include"/TCP_API.h "$include"/UDP_API.h \
                "$include"/transport_trace.h | tr -d "(" | sort -u | tr "\n" "|")
  leaked=$(nm -D --defined-only "$file" | awk '{print $3}' | python3 -c '
import re, subprocess, sys
internal = sys.argv[1].split("|")
c_names = set(sys.argv[2].split("|"))
names = sys.stdin.read().split()
demangled = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True,
                           check=True).stdout.split("\n")
internal_named = re.compile(r"\becho_processing::(" + "|".join(internal) + r")::|\(anonymous namespace\)")
for name, readable in zip(names, demangled):
    if name in ("_init", "_fini", "_edata", "_end", "__bss_start"):
        continue
    if not name.startswith("_Z"):
        if name not in c_names:
            print(readable)
        continue
    if internal_named.search(readable):
        print(readable)
        continue
    body = re.sub(r"^_Z(T[ISVT]|GV|TC|Th|Tv)?Z?N?[KVrL]*", "", name)
    if body.startswith(("St", "Sa", "Sd", "Si", "So", "Ss", "9__gnu_cxx", "nw", "dl")):
        continue
    m = re.match(r"15echo_processing(\d+)", body)
    if m:
        length = int(m.group(1))
        start = m.end()
        if body[start:start + length] not in internal:
            continue
    print(readable)
' "$ECHO_INTERNAL_NAMESPACES" "$c_functions")
  [ -z "$leaked" ] || fail "$(basename "$file") exports internal symbols:
$leaked"
}

check_installed_tree() {
  local prefix=$1 kind=$2
  local include=$prefix/include/echo_processing
  for h in SigProc2D.h GrayScale.h Filter.h scan_conversion_float.h image.h ThreadPool.h \
           SigProc1D.h line.h TCP_API.h UDP_API.h transport_trace.h echo_processing.h \
           instruction_set.h echo_processing_version.h; do
    [ -f "$include/$h" ] || fail "$h not installed"
  done
  # Internal and test-only headers stay out.
  for h in socket_common.h range_tasks.h cpu_dispatch.h simd_vec.h quiet_stdout.h \
           transport_test_support.h test_line.h; do
    [ ! -e "$include/$h" ] || fail "$h is installed"
  done
  [ -z "$(find "$include" -mindepth 1 -type d)" ] || fail "internal folders installed under $include"
  local stray
  stray=$(find "$prefix" -name 'test_*' -o -name '*_checks*' -o -name '*.cpp' || true)
  [ -z "$stray" ] || fail "test files or check programs installed: $stray"
  # Every public header compiles on its own; the C ones also as C.
  for h in "$include"/*.h; do
    echo 'typedef int after_the_header;' |
      g++ -std=c++17 -fsyntax-only -Wall -Wextra -Wpedantic -Werror -x c++ -include "$h" - ||
      fail "$(basename "$h") does not compile alone"
  done
  for h in TCP_API.h UDP_API.h transport_trace.h echo_processing_version.h; do
    echo 'typedef int after_the_header;' |
      gcc -std=c11 -fsyntax-only -Wall -Wextra -Wpedantic -Werror -x c -include "$include/$h" - ||
      fail "$h does not compile as C"
  done
  if [ "$kind" = shared ]; then
    for lib in imaging_base imaging line_processing tcp_transport udp_transport transport_trace; do
      local file=$prefix/lib/libecho_$lib.so.3.1.0
      [ -f "$file" ] || fail "$file not installed"
      [ "$(readlink "$prefix/lib/libecho_$lib.so")" = "libecho_$lib.so.3" ] || fail "no link libecho_$lib.so"
      readelf -d "$file" | grep -q "SONAME.*\[libecho_$lib.so.3\]" || fail "libecho_$lib.so has no SONAME libecho_$lib.so.3"
      check_exported_symbols "$file" "$include"
    done
  else
    for lib in imaging_base imaging line_processing tcp_transport udp_transport transport_trace; do
      [ -f "$prefix/lib/libecho_$lib.a" ] || fail "libecho_$lib.a not installed"
    done
  fi
}

for kind in static shared; do
  shared=OFF
  [ "$kind" = shared ] && shared=ON
  prefix=$work/prefix-$kind

  echo "== $kind libraries: build and install into a temporary prefix"
  cmake -S "$root" -B "$work/library-$kind" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
        -DBUILD_SHARED_LIBS=$shared -DECHO_BUILD_TESTS=OFF -DECHO_BUILD_EXAMPLES=OFF -Wno-dev >/dev/null
  cmake --build "$work/library-$kind" >/dev/null
  cmake --install "$work/library-$kind" --prefix "$prefix" >/dev/null
  check_installed_tree "$prefix" $kind

  echo "== $kind: host with find_package (empty build type)"
  host=$work/host-package-$kind
  cmake -S "$here" -B "$host" "${generator[@]}" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE= \
        -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
  cmake --build "$host" >/dev/null
  check_host_tests "$host"
  check_host_flags "$host"
  ctest --test-dir "$host" --output-on-failure

  echo "== $kind: host with pkg-config"
  host=$work/host-pkg-config-$kind
  mkdir -p "$host"
  export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
  [ "$(pkg-config --modversion echo_processing)" = 3.1.0 ] || fail "pkg-config version"
  # The README's lines, the run path to the installed libraries included (the
  # flags are split into words on purpose): the programs then run without
  # LD_LIBRARY_PATH.
  # shellcheck disable=SC2046
  g++ -std=c++17 "$here/host_imaging.cpp" -o "$host/host_imaging" $(pkg-config --cflags --libs echo_processing) -Wl,-rpath,$(pkg-config --variable=libdir echo_processing)
  # shellcheck disable=SC2046
  gcc -std=c11 "$here/host_transport.c" -o "$host/host_transport" $(pkg-config --cflags --libs echo_processing) -Wl,-rpath,$(pkg-config --variable=libdir echo_processing)
  # shellcheck disable=SC2046
  g++ -std=c++17 -shared -fPIC "$here/host_display.cpp" -o "$host/libhost_display.so" $(pkg-config --cflags --libs echo_processing) -Wl,-rpath,$(pkg-config --variable=libdir echo_processing)
  g++ -std=c++17 -I"$here" "$here/host_display_user.cpp" -o "$host/host_display_user" \
      -L"$host" -lhost_display -Wl,-rpath,"$host" -Wl,-rpath-link,"$prefix/lib"
  unset PKG_CONFIG_PATH
  for program in host_imaging host_transport host_display_user; do
    env -u LD_LIBRARY_PATH "$host/$program" || fail "$program (pkg-config, $kind)"
  done

  echo "== $kind: the example built against the installed package"
  example=$work/example-$kind
  cmake -S "$root/examples" -B "$example" "${generator[@]}" -DCMAKE_PREFIX_PATH="$prefix" \
        -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$example" >/dev/null
  (cd "$example" && ./display_chain --lines 32 --samples 200 --width 64 --height 48 >/dev/null) ||
    fail "the example built against the package"
  [ -f "$example/display_chain.png" ] || fail "the example wrote no picture"
done

echo "== host with add_subdirectory (empty build type)"
host=$work/host-subdirectory
cmake -S "$here" -B "$host" "${generator[@]}" -DECHO_CONSUME=subdirectory -DECHO_SOURCE_DIR="$root" \
      -DCMAKE_BUILD_TYPE= -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -Wno-dev >/dev/null
[ -z "$(cached_build_type "$host")" ] || fail "the library set the host's build type"
cmake --build "$host" >/dev/null
check_host_tests "$host"
check_host_flags "$host"
ctest --test-dir "$host" --output-on-failure

echo "== all consumer checks passed"
