#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# usage: scripts/fuzz.sh
# Builds the libFuzzer harnesses (preset fuzz: clang, ASan, UBSan) and runs
# each for a bounded time from its checked-in seed corpus. New inputs go to a
# scratch corpus under the build directory; the checked-in seeds stay as they
# are. A crash leaves its input in BUILD/artifacts and fails the script.
#   VX_FUZZ_SECONDS  seconds per harness (default 20)
#   VX_FUZZ_BUILD    build directory (default build/fuzz)
#   JOBS             build parallelism (default 4)
set -euo pipefail
case "${1:-}" in
  -h | --help) sed -n '3,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"; exit 0 ;;
  "") ;;
  *) echo "$(basename "$0"): unknown argument '$1' (--help for usage)" >&2; exit 2 ;;
esac
cd "$(dirname "$0")/.."

seconds=${VX_FUZZ_SECONDS:-20}
build=${VX_FUZZ_BUILD:-build/fuzz}
jobs=${JOBS:-${VX_JOBS:-4}}

cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j"$jobs"

mkdir -p "$build/artifacts"
status=0
for harness in blt_fuzz binding_fuzz component_name_fuzz trace_log_fuzz; do
  scratch="$build/corpus/$harness"
  mkdir -p "$scratch"
  echo "fuzz: $harness for ${seconds}s"
  if ! "$build/fuzz/$harness" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 \
      -print_final_stats=1 -artifact_prefix="$build/artifacts/$harness-" \
      "$scratch" "fuzz/corpus/$harness" >"$build/$harness.log" 2>&1; then
    echo "fuzz: $harness FAILED, see $build/$harness.log and $build/artifacts/" >&2
    tail -n 40 "$build/$harness.log" >&2
    status=1
  else
    grep -E "^Done|stat::number_of_executed_units" "$build/$harness.log" | sed "s/^/fuzz: $harness: /"
  fi
done
exit $status
