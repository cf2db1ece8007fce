#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Builds the host configuration and runs the benchmarks over the simulated
# board; writes the console output, the JSON and a Markdown table.
#   scripts/bench.sh            each benchmark for at least 1 s (about 20 s)
#   scripts/bench.sh --quick    each benchmark once (what CI runs)
#   JOBS=n                      parallel build jobs (default: 4)
#   VX_BENCH_BUILD_DIR=dir      build directory (default: build/bench)
#   VX_BENCH_OUT=dir            results directory (default: <build dir>/results)
# Further arguments go to the benchmark program (Google Benchmark flags).
set -euo pipefail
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
cmake --build "$build" -j "$jobs" --target vx_bench
mkdir -p "$out"
"$build/bench/vx_bench" "${mode[@]}" --benchmark_out="$out/bench.json" --benchmark_out_format=json "$@" |
  tee "$out/bench.txt"
if command -v python3 >/dev/null; then
  python3 bench/table.py "$out/bench.json" | tee "$out/bench.md"
fi
echo "results: $out/bench.txt, $out/bench.json, $out/bench.md"
