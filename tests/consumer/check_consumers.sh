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

# clang reads the installed headers for the check of exported private
# members; as root (CI) it is installed when missing.
if ! command -v clang++ >/dev/null 2>&1; then
  [ "$(id -u)" -eq 0 ] || fail "clang++ is missing: install clang (as root) and retry"
  echo "== installing clang"
  apt-get update >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends clang >/dev/null
fi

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

# The private and protected members of the public classes, one qualified name
# a line, as clang reads them from the installed headers (members of a class
# nested in a non-public section count as non-public too). Left out: the ones
# that inline code of the headers names (ThreadPool's out-of-line halves of
# its templates): the host's own code calls them, so they are exported on
# purpose; and the entry points that hosts built with older headers of the
# same major version call (ThreadPool::enqueue_impl, the enqueue of 3.0). A name that also has a public overload is followed by the mangled
# names of its non-public declarations, which are then matched alone.
non_public_members() {
  local include=$1
  local unit=$work/public_headers.cpp
  for h in "$include"/*.h; do
    echo "#include \"$h\""
  done >"$unit"
  # Only the declarations named echo_processing... are dumped: a small tree.
  clang++ -std=c++17 -fsyntax-only -x c++ -Xclang -ast-dump=json \
          -Xclang -ast-dump-filter=echo_processing "$unit" >"$work/public_headers.json" ||
    fail "clang cannot read the installed headers"
  python3 - "$work/public_headers.json" <<'EOF'
import json, sys
text = open(sys.argv[1]).read()
decoder = json.JSONDecoder()
roots, pos = [], 0
while True:
    while pos < len(text) and text[pos].isspace():
        pos += 1
    if pos >= len(text):
        break
    node, pos = decoder.raw_decode(text, pos)
    roots.append(node)
# Every declaration that code in the headers names.
named = set()
def collect_names(node):
    named.add(node.get("referencedMemberDecl"))
    named.add(node.get("referencedDecl", {}).get("id"))
    named.update(lookup.get("id") for lookup in node.get("lookups", []))
    for child in node.get("inner", []):
        collect_names(child)
for root in roots:
    collect_names(root)

hidden = {}    # qualified name: mangled names of its non-public declarations
shown = set()  # qualified names that also have a public declaration
# Called by the inline code of older headers of this major version.
kept_for_older_hosts = {"echo_processing::ThreadPool::enqueue_impl"}
member_kinds = ("CXXMethodDecl", "CXXConstructorDecl", "CXXDestructorDecl", "VarDecl",
                "FunctionTemplateDecl")

def members(record, qualified, closed):
    access = "private" if record.get("tagUsed") == "class" else "public"
    for child in record.get("inner", []):
        kind = child.get("kind")
        if kind == "AccessSpecDecl":
            access = child["access"]
            continue
        if child.get("isImplicit") or "name" not in child:
            continue
        name = qualified + "::" + child["name"]
        child_closed = closed or access != "public"
        if kind in member_kinds:
            if child["id"] in named or name in kept_for_older_hosts:
                continue
            if child_closed:
                hidden.setdefault(name, set()).add(child.get("mangledName", ""))
            else:
                shown.add(name)
        elif kind in ("CXXRecordDecl", "ClassTemplateDecl"):
            walk(child, name, child_closed)

def walk(node, qualified, closed):
    kind = node.get("kind")
    if kind == "CXXRecordDecl":
        if node.get("completeDefinition"):
            members(node, qualified, closed)
    elif kind == "ClassTemplateDecl":
        for child in node.get("inner", []):
            if child.get("kind") == "CXXRecordDecl":
                walk(child, qualified, closed)
    elif kind == "NamespaceDecl":
        for child in node.get("inner", []):
            if "name" in child:
                walk(child, qualified + "::" + child["name"], closed)

for root in roots:
    if root.get("kind") == "NamespaceDecl":
        walk(root, root["name"], False)
for name in sorted(hidden):
    mangled = sorted(m for m in hidden[name] if m) if name in shown else []
    print(" ".join([name] + mangled))
EOF
}

# Fails when a shared library exports a private or protected member of a
# public class (its visibility should be ECHO_PROCESSING_LOCAL). Symbols are
# matched by their demangled names with template arguments left out, so that
# every overload, constructor variant, thunk and template instance counts.
check_no_exported_private_members() {
  local file=$1 list=$2
  local leaked
  leaked=$(nm -D --defined-only "$file" | awk '{print $3}' | python3 -c '
import re, subprocess, sys
names = sys.stdin.read().split()
demangled = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True,
                           check=True).stdout.split("\n")
by_name, by_mangled = [], set()
for line in open(sys.argv[1]):
    fields = line.split()
    if len(fields) == 1:
        by_name.append(re.compile(r"(^|[ :(])" + re.escape(fields[0]) + r"(\(|$| )"))
    else:
        # Constructor and destructor variants share one declaration.
        by_mangled.update(re.sub(r"([CD])[0-5]E", r"\1E", m) for m in fields[1:])

def without_template_arguments(text):
    previous = None
    while previous != text:
        previous, text = text, re.sub(r"<[^<>]*>", "", text)
    return text

for name, readable in zip(names, demangled):
    if re.sub(r"([CD])[0-5]E", r"\1E", name) in by_mangled:
        print(readable)
        continue
    plain = without_template_arguments(readable)
    if any(p.search(plain) for p in by_name):
        print(readable)
' "$list")
  [ -z "$leaked" ] || fail "$(basename "$file") exports private or protected members:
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
    local private_members=$work/private_members.txt
    non_public_members "$include" >"$private_members"
    # The public classes do have non-public members: an empty list means the
    # headers were not read.
    grep -q '^echo_processing::scan_conv::' "$private_members" ||
      fail "no private member of scan_conv found in the installed headers"
    for lib in imaging_base imaging line_processing tcp_transport udp_transport transport_trace; do
      local file=$prefix/lib/libecho_$lib.so.3.1.0
      [ -f "$file" ] || fail "$file not installed"
      [ "$(readlink "$prefix/lib/libecho_$lib.so")" = "libecho_$lib.so.3" ] || fail "no link libecho_$lib.so"
      readelf -d "$file" | grep -q "SONAME.*\[libecho_$lib.so.3\]" || fail "libecho_$lib.so has no SONAME libecho_$lib.so.3"
      check_exported_symbols "$file" "$include"
      check_no_exported_private_members "$file" "$private_members"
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
