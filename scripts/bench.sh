#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# usage: scripts/bench.sh [--quick] [BENCHMARK FLAGS]
# Builds the host configuration and runs the benchmarks over the simulated
# board, every benchmark in both profiles of the driver (vx_bench: today's
# sequences, names ending /reference; vx_bench_fast: the fast profile, /fast);
# writes the console output, the JSON of both and the Markdown tables.
#   scripts/bench.sh            each benchmark for at least 1 s (about 90 s)
#   scripts/bench.sh --quick    each benchmark once (what CI runs)
#   JOBS=n                      parallel build jobs (default: 4)
#   VX_BENCH_BUILD_DIR=dir      build directory (default: build/bench)
#   VX_BENCH_OUT=dir            results directory (default: <build dir>/results)
# Further arguments go to both benchmark programs (Google Benchmark flags).
set -euo pipefail
case "${1:-}" in
  -h | --help) sed -n '3,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"; exit 0 ;;
esac
cd "$(dirname "$0")/.."

build=${VX_BENCH_BUILD_DIR:-build/bench}
out=${VX_BENCH_OUT:-$build/results}
jobs=${JOBS:-4}

mode=(--benchmark_min_time=1)
if [ "${1:-}" = "--quick" ]; then
  mode=(--quick)
  shift
fi

cmake --preset host -B "$build" >/dev/null
cmake --build "$build" -j "$jobs" --target vx_bench vx_bench_fast
mkdir -p "$out"
: >"$out/bench.txt"
for profile in reference fast; do
  program=vx_bench
  [ "$profile" = fast ] && program=vx_bench_fast
  "$build/bench/$program" "${mode[@]}" --benchmark_out="$out/bench-$profile.json" --benchmark_out_format=json "$@" |
    tee -a "$out/bench.txt"
done
if command -v python3 >/dev/null; then
  python3 bench/table.py --merge "$out/bench.json" "$out/bench-reference.json" "$out/bench-fast.json" |
    tee "$out/bench.md"
fi
echo "results: $out/bench.txt, $out/bench.json, $out/bench.md"
