#!/usr/bin/env bash
# Builds the libFuzzer targets with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs each for a bounded time, starting from
# the committed seeds and regression inputs. Fails on any crash, sanitizer
# report, broken invariant, timeout or out-of-memory.
#
# Environment:
#   FUZZ_TIME                 seconds per target (default 30)
#   FUZZ_TARGETS              targets to run (default: all four)
#   FUZZ_BUILD_JOBS           parallel compile jobs (default 4)
#   FUZZ_AVOID_KNOWN_FAULTS   1 to steer clear of faults under repair (default 0)
#   FUZZ_BUILD_DIR            build tree (default build/fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."

fuzz_time="${FUZZ_TIME:-30}"
targets="${FUZZ_TARGETS:-fuzz_imaging fuzz_line fuzz_packing fuzz_tcp_receive}"
jobs="${FUZZ_BUILD_JOBS:-4}"
avoid="${FUZZ_AVOID_KNOWN_FAULTS:-0}"
build="${FUZZ_BUILD_DIR:-build/fuzz}"

# ---- Tools: clang with its libFuzzer runtime, cmake, make ----

install_packages() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "fuzz: missing packages: $*; install them (as root) and retry" >&2
    exit 1
  fi
  echo "fuzz: installing: $*"
  if [ -z "${apt_updated:-}" ]; then
    apt-get update
    apt_updated=1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$@"
}

missing=()
command -v cmake >/dev/null 2>&1 || missing+=(cmake)
command -v make >/dev/null 2>&1 || missing+=(make)
command -v clang++ >/dev/null 2>&1 || missing+=(clang)
if [ "${#missing[@]}" -gt 0 ]; then
  install_packages "${missing[@]}"
fi

# The fuzzer runtime ships separately from the compiler on Debian, in the
# package matching the compiler's major version.
fuzzer_runtime() {
  echo "$(clang++ -print-runtime-dir)/libclang_rt.fuzzer-x86_64.a"
}
if [ ! -f "$(fuzzer_runtime)" ]; then
  major="$(clang++ -dumpversion | cut -d. -f1)"
  install_packages "libclang-rt-${major}-dev"
  if [ ! -f "$(fuzzer_runtime)" ]; then
    echo "fuzz: the libFuzzer runtime is still missing: $(fuzzer_runtime)" >&2
    exit 1
  fi
fi

# ---- Build ----

avoid_option=OFF
if [ "$avoid" = 1 ]; then
  avoid_option=ON
  echo "fuzz: WARNING: known faults are avoided (FUZZ_AVOID_KNOWN_FAULTS=1)"
fi
CC=clang CXX=clang++ cmake -S fuzz -B "$build" -DCMAKE_BUILD_TYPE=None \
  -DFUZZ_AVOID_KNOWN_FAULTS="$avoid_option" >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null

# ---- Runs ----

export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:allocator_may_return_null=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

status=0
for target in $targets; do
  work="$build/run/$target"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  # The seeds and regression inputs are copied: a run never writes into the
  # repository.
  if [ -d "fuzz/corpus/$target" ]; then
    find "fuzz/corpus/$target" -maxdepth 1 -type f -exec cp {} "$work/corpus/" \;
  fi
  # Every regression input is replayed on its own, so that each fault still
  # present is named; those that pass join the corpus, those that fail stay
  # out of it so that the fuzzing goes on looking for others.
  if [ -d "fuzz/regressions/$target" ]; then
    for input in "fuzz/regressions/$target"/*; do
      [ -f "$input" ] || continue
      if "$build/$target" "$input" >"$work/replay.log" 2>&1; then
        cp "$input" "$work/corpus/"
      else
        status=1
        echo "fuzz: $target: regression $(basename "$input") still fails:"
        sed -n '/runtime error\|FUZZ INVARIANT\|ERROR: AddressSanitizer\|ERROR: LeakSanitizer/p' \
          "$work/replay.log" | head -n 1 | sed 's/^/  /'
      fi
    done
  fi
  log="$work/log"
  set +e
  "$build/$target" "$work/corpus" \
    -max_total_time="$fuzz_time" -timeout=20 -rss_limit_mb=2048 -malloc_limit_mb=1024 \
    -max_len=4096 -print_final_stats=1 -artifact_prefix="$work/artifacts/" >"$log" 2>&1
  rc=$?
  set -e
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
  added="$(sed -n 's/^stat::new_units_added: *//p' "$log" | tail -n 1)"
  cov="$(sed -n 's/.* cov: \([0-9]*\) .*/\1/p' "$log" | tail -n 1)"
  if [ "$rc" -eq 0 ]; then
    echo "fuzz: $target: ok, ${runs:-?} executions, ${added:-?} new inputs, coverage ${cov:-?} edges"
  else
    status=1
    echo "fuzz: $target: FAILED (exit $rc) after ${runs:-?} executions; log $log"
    sed -n '/ERROR: \|runtime error\|FUZZ INVARIANT\|SUMMARY\|Test unit written\|deadly signal/p' "$log" \
      | head -n 20 | sed 's/^/  /'
    echo "  --- last lines of the log ---"
    tail -n 30 "$log" | sed 's/^/  /'
    for artifact in "$work"/artifacts/*; do
      [ -e "$artifact" ] && echo "  reproducer: $artifact (replay: $build/$target $artifact)"
    done
  fi
done
exit "$status"
