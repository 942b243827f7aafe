#!/usr/bin/env bash
# Builds the benchmark program with its own preset (build/bench) and runs it.
#
#   bash bench/run.sh            full run: 15 repetitions of every benchmark in
#                                random interleaved order, medians reported,
#                                then the library/OpenCV ratio table
#   bash bench/run.sh --smoke    one short repetition of every benchmark, as a
#                                check that each one runs and gives the right
#                                result (exits non-zero otherwise)
#
# Further arguments go to the program, e.g. --benchmark_filter=median.
# The JSON results are written to build/bench/echo_bench-<mode>.json.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=full
if [ "${1:-}" = "--smoke" ]; then
  mode=smoke
  shift
fi

cmake --workflow --preset bench

if [ "$mode" = smoke ]; then
  args=(--benchmark_repetitions=1 --benchmark_min_time=0.01)
else
  args=(--benchmark_enable_random_interleaving=true --benchmark_repetitions=15
        --benchmark_report_aggregates_only=true)
fi
out="build/bench/echo_bench-$mode.json"
build/bench/bench/echo_bench "${args[@]}" --benchmark_out="$out" --benchmark_out_format=json "$@"
python3 bench/ratios.py "$out"
