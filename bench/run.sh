#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the benchmark program with its own preset (build/bench) and runs it
# once per kernel set that the processor has (AVX-512, AVX2, SSE2, widest
# first), each set in processes of its own capped through
# ECHO_PROCESSING_MAX_ISA, then prints one table per set (bench/ratios.py).
#
#   bash bench/run.sh            full run: 5 rounds, each running every set
#                                in turn for 3 repetitions of every benchmark
#                                in random interleaved order (15 repetitions
#                                per set, the sets interleaved so that they
#                                share the machine's ups and downs); the
#                                medians over all of them are reported
#   bash bench/run.sh --smoke    one short repetition of every benchmark per
#                                set, as a check that each one runs and gives
#                                the right result (exits non-zero otherwise)
#
# Options: --sets=avx512,avx2 runs only those sets (sse2, avx2, avx512);
# --rounds=N sets the number of rounds of a full run. Further arguments go to
# the program, e.g. --benchmark_filter=median. Each process's JSON results and
# console output are written to build/bench/runs/<mode>/<set>-<round>.json
# and .log.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=full
rounds=5
sets=""
args=()
for a in "$@"; do
  case "$a" in
    --smoke) mode=smoke ;;
    --sets=*) sets="${a#--sets=}" ;;
    --rounds=*) rounds="${a#--rounds=}" ;;
    *) args+=("$a") ;;
  esac
done

# The sets this processor has, widest first (the library checks again, with
# the operating system's support, and reports the set it ran in each
# process's context).
if [ -z "$sets" ]; then
  flags=" $(grep -m1 '^flags' /proc/cpuinfo | cut -d: -f2) "
  sets=""
  [[ "$flags" == *" avx512f "* ]] && sets+="avx512,"
  [[ "$flags" == *" avx2 "* ]] && sets+="avx2,"
  sets+="sse2"
fi
IFS=, read -r -a set_list <<<"$sets"

cmake --workflow --preset bench

if [ "$mode" = smoke ]; then
  rounds=1
  run_args=(--benchmark_repetitions=1 --benchmark_min_time=0.01)
else
  # 0.2 s per repetition: over 100 calls of the slowest benchmark.
  run_args=(--benchmark_enable_random_interleaving=true --benchmark_repetitions=3
            --benchmark_min_time=0.2 --benchmark_display_aggregates_only=true)
fi

dir="build/bench/runs/$mode"
rm -rf "$dir"
mkdir -p "$dir"
outputs=()
for ((round = 1; round <= rounds; round++)); do
  for set in "${set_list[@]}"; do
    base="$dir/$set-$round"
    echo "round $round of $rounds, kernel set $set"
    if ! ECHO_PROCESSING_MAX_ISA="$set" build/bench/bench/echo_bench "${run_args[@]}" \
         --benchmark_out="$base.json" --benchmark_out_format=json "${args[@]}" \
         >"$base.log" 2>&1; then
      cat "$base.log"
      echo "echo_bench failed with the kernel set $set (output above, in $base.log)" >&2
      exit 1
    fi
    outputs+=("$base.json")
  done
done

# Google Benchmark's own warnings, said once rather than once per process.
# Debian builds libbenchmark without NDEBUG, so it reports itself as built
# "as DEBUG": that concerns the benchmark framework's own code, not the timed
# code (the library and this program are built -O3 -DNDEBUG).
while IFS= read -r warning; do
  case "$warning" in
    *"built as DEBUG"*)
      echo "Note: Google Benchmark says \"${warning#\*\*\*WARNING\*\*\* }\": Debian's" \
           "libbenchmark is itself built without NDEBUG; the timed code (the library and" \
           "echo_bench) is built -O3 -DNDEBUG." ;;
    *) echo "Google Benchmark: $warning" ;;
  esac
done < <(cat "$dir"/*.log | grep -h '^\*\*\*WARNING\*\*\*' | sort -u)
echo

python3 bench/ratios.py "${outputs[@]}"
