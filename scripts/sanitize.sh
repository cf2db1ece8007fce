#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# usage: scripts/sanitize.sh
# Configures, builds and runs the host test suite under AddressSanitizer and
# UndefinedBehaviorSanitizer (preset asan). Any report fails the run.
#   VX_ASAN_BUILD  build directory (default build/asan)
#   JOBS           build and test parallelism (default 4)
#   VX_JUNIT       also write the ctest results as JUnit XML to this file
set -euo pipefail
case "${1:-}" in
  -h | --help) sed -n '3,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"; exit 0 ;;
  "") ;;
  *) echo "$(basename "$0"): unknown argument '$1' (--help for usage)" >&2; exit 2 ;;
esac
cd "$(dirname "$0")/.."

build=${VX_ASAN_BUILD:-build/asan}
jobs=${JOBS:-${VX_JOBS:-4}}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

cmake --preset asan -B "$build" >/dev/null
cmake --build "$build" -j"$jobs"
# The firmware-image tests check PE images of the firmware build, not host code.
junit=()
[ -n "${VX_JUNIT:-}" ] && junit=(--output-junit "$(realpath -m "$VX_JUNIT")")
ctest --test-dir "$build" -j"$jobs" --output-on-failure -LE firmware "${junit[@]}"
