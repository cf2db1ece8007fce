#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# usage: scripts/test.sh
# Builds the host and firmware configurations and runs every test, in stages:
#   build             host, x64 firmware and AArch64 firmware configurations
#   host suites       the GoogleTest suites and vxsim's command-line test
#   firmware tests    image checks and the images in OVMF/AAVMF under QEMU
#   sanitizers        the host suites rebuilt under ASan and UBSan (scripts/sanitize.sh)
#   fuzzing           each harness for VX_FUZZ_SECONDS (scripts/fuzz.sh)
#   benchmarks        every benchmark once (scripts/bench.sh --quick)
# Each stage prints a header; the run ends with one summary line per stage
# (passed, failed, skipped, seconds) and "N passed, N failed" over all.
#   JOBS=n                    parallel build and test jobs (default: nproc)
#   VX_FAST=1                 leave out the sanitizer, fuzzing and benchmark stages
#   VX_HOST_BUILD_DIR=dir     host build directory (default: the preset's)
#   VX_FIRMWARE_BUILD_DIR=dir firmware build directory (default: the preset's)
#   VX_FIRMWARE_AA64_BUILD_DIR=dir AArch64 firmware build directory (default: the preset's)
set -euo pipefail
case "${1:-}" in
  -h | --help) sed -n '3,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"; exit 0 ;;
  "") ;;
  *) echo "$(basename "$0"): unknown argument '$1' (--help for usage)" >&2; exit 2 ;;
esac
cd "$(dirname "$0")/.."

jobs=${JOBS:-$(nproc)}
install_line="apt-get install -y qemu-system-x86 ovmf qemu-system-arm qemu-efi-aarch64 gdb gdb-multiarch"

platform_missing() {
  ! command -v qemu-system-x86_64 >/dev/null || ! command -v gdb >/dev/null ||
    ! command -v gdb-multiarch >/dev/null ||
    [ ! -f /usr/share/OVMF/OVMF_CODE_4M.fd ] || [ ! -f /usr/share/OVMF/OVMF_VARS_4M.fd ] ||
    ! command -v qemu-system-aarch64 >/dev/null || [ ! -f /usr/share/AAVMF/AAVMF_CODE.fd ]
}

skipped_banner() {
  cat >&2 <<MSG

!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!
!!  QEMU, OVMF or gdb is missing: THE FIRMWARE TESTS WERE SKIPPED.
!!  Install them (as root, or with sudo) with:
!!      \$(command -v sudo) $install_line
!!  and run scripts/test.sh again.
!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!
MSG
}

# QEMU installed but out of PATH's reach is no missing package: say so, and
# let this run find it.
for qemu in qemu-system-x86_64 qemu-system-aarch64; do
  command -v "$qemu" >/dev/null && continue
  for folder in /usr/bin /usr/local/bin; do
    if [ -x "$folder/$qemu" ]; then
      echo "test.sh: $qemu is installed ($folder/$qemu) but not on PATH ($PATH); this run adds $folder" >&2
      PATH=$PATH:$folder
      break
    fi
  done
done

skipped=0
if platform_missing; then
  if [ "$(id -u)" -eq 0 ]; then
    $install_line || { apt-get update && $install_line; }
  else
    skipped=1
    skipped_banner
  fi
fi

host_dir=$(realpath -m "${VX_HOST_BUILD_DIR:-build/host}")
fw_dir=$(realpath -m "${VX_FIRMWARE_BUILD_DIR:-build/firmware}")
aa64_dir=$(realpath -m "${VX_FIRMWARE_AA64_BUILD_DIR:-build/firmware-aa64}")
results="$host_dir/test-results"
mkdir -p "$results"
rm -f "$results"/*.xml

# One summary row per stage: name, passed, failed, skipped, seconds.
rows=()
total_passed=0 total_failed=0 status=0
stage_start=0

header() {
  echo
  echo "======== $1"
  stage_start=$SECONDS
}

record() {  # name passed failed skipped
  rows+=("$(printf '%-28s %7s %7s %8s %8s' "$1" "$2" "$3" "$4" "$((SECONDS - stage_start))")")
  total_passed=$((total_passed + $2))
  total_failed=$((total_failed + $3))
  [ "$3" -eq 0 ] || status=1
}

record_skipped() {  # name why
  rows+=("$(printf '%-28s %7s %7s %8s %8s  %s' "$1" - - - - "$2")")
}

# passed failed skipped of a ctest JUnit file ("0 1 0" when ctest left none).
junit_counts() {
  python3 - "$1" <<'PY'
import sys, xml.etree.ElementTree as ET
try:
    cases = ET.parse(sys.argv[1]).getroot().iter("testcase")
except (OSError, ET.ParseError):
    print("0 1 0"); sys.exit()
counts = {"run": 0, "fail": 0, "skip": 0}
for case in cases:
    status = case.get("status")
    counts["run" if status == "run" else "fail" if status == "fail" else "skip"] += 1
print(counts["run"], counts["fail"], counts["skip"])
PY
}

run_ctest() {  # name junit-file ctest-args...
  local name=$1 junit=$2
  shift 2
  ctest --test-dir "$host_dir" --output-on-failure -j"$jobs" --output-junit "$junit" "$@" || true
  record "$name" $(junit_counts "$junit")
}

header "build: host, x64 firmware, AArch64 firmware"
built=0 broken=0
host_args=() fw_args=()
[ -n "${VX_HOST_BUILD_DIR:-}" ] && host_args=(-B "$VX_HOST_BUILD_DIR")
[ -n "${VX_FIRMWARE_BUILD_DIR:-}" ] && fw_args=(-B "$VX_FIRMWARE_BUILD_DIR")
if cmake --preset host "${host_args[@]}" -DVX_FIRMWARE_BUILD_DIR="$fw_dir" -DVX_FIRMWARE_AA64_BUILD_DIR="$aa64_dir" &&
  cmake --build "$host_dir" -j"$jobs"; then
  built=$((built + 1))
else
  broken=$((broken + 1))
fi
if cmake --preset firmware "${fw_args[@]}" && cmake --build "$fw_dir" -j"$jobs"; then
  built=$((built + 1))
else
  broken=$((broken + 1))
fi
if cmake --preset firmware-aa64 -B "$aa64_dir" && cmake --build "$aa64_dir" -j"$jobs"; then
  built=$((built + 1))
else
  broken=$((broken + 1))
fi
record "build (3 configurations)" "$built" "$broken" 0

header "host suites"
run_ctest "host suites" "$results/host.xml" -LE firmware

header "firmware tests (images, QEMU)"
run_ctest "firmware tests" "$results/firmware.xml" -L firmware

if [ "${VX_FAST:-0}" != 1 ]; then
  header "sanitizers: host suites under ASan and UBSan"
  env JOBS="$jobs" VX_JUNIT="$results/asan.xml" scripts/sanitize.sh || true
  record "sanitizers (ASan, UBSan)" $(junit_counts "$results/asan.xml")

  header "fuzzing, bounded"
  fuzz_log="$results/fuzz.log"
  fuzz_rc=0
  env JOBS="$jobs" VX_FUZZ_SECONDS="${VX_FUZZ_SECONDS:-15}" scripts/fuzz.sh 2>&1 | tee "$fuzz_log" || fuzz_rc=1
  ran=$(grep -c '^fuzz: [a-z_]* for ' "$fuzz_log" || true)
  crashed=$(grep -c '^fuzz: [a-z_]* FAILED' "$fuzz_log" || true)
  [ "$fuzz_rc" -eq 0 ] || [ "$crashed" -gt 0 ] || crashed=1
  record "fuzzing (harnesses)" "$((ran - crashed < 0 ? 0 : ran - crashed))" "$crashed" 0

  header "benchmarks, each once"
  bench_out="$results/bench"
  if env JOBS="$jobs" VX_BENCH_BUILD_DIR="$host_dir" VX_BENCH_OUT="$bench_out" scripts/bench.sh --quick; then
    # One count per benchmark run: each program's JSON (the merged bench.json when there is no other).
    ran=$(python3 - "$bench_out" <<'PY'
import glob, json, os, sys
files = sorted(glob.glob(os.path.join(sys.argv[1], "bench-*.json"))) or [os.path.join(sys.argv[1], "bench.json")]
print(sum(len(json.load(open(f)).get("benchmarks", [])) for f in files))
PY
)
    record "benchmarks (each once)" "$ran" 0 0
  else
    record "benchmarks (each once)" 0 1 0
  fi
else
  for name in "sanitizers (ASan, UBSan)" "fuzzing (harnesses)" "benchmarks (each once)"; do
    record_skipped "$name" "left out by VX_FAST=1"
  done
fi

echo
echo "======== summary"
printf '%-28s %7s %7s %8s %8s\n' stage passed failed skipped seconds
printf '%s\n' "${rows[@]}"
[ "$skipped" -eq 1 ] && skipped_banner
echo "$total_passed passed, $total_failed failed"
exit "$status"
