#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Builds the host and firmware configurations and runs every test, the
# firmware tests under QEMU and OVMF included.
#   JOBS=n                    parallel build jobs (default: nproc)
#   VX_HOST_BUILD_DIR=dir     host build directory (default: the preset's)
#   VX_FIRMWARE_BUILD_DIR=dir firmware build directory (default: the preset's)
# After the suites it runs them again under AddressSanitizer and
# UndefinedBehaviorSanitizer (scripts/sanitize.sh), each fuzz harness for a
# bounded time (scripts/fuzz.sh, VX_FUZZ_SECONDS each) and every benchmark
# once (scripts/bench.sh --quick). VX_FAST=1 leaves those three out.
#   VX_FIRMWARE_AA64_BUILD_DIR=dir AArch64 firmware build directory (default: the preset's)
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${JOBS:-$(nproc)}
install_line="apt-get install -y qemu-system-x86 ovmf qemu-system-arm qemu-efi-aarch64"

platform_missing() {
  ! command -v qemu-system-x86_64 >/dev/null ||
    [ ! -f /usr/share/OVMF/OVMF_CODE_4M.fd ] || [ ! -f /usr/share/OVMF/OVMF_VARS_4M.fd ] ||
    ! command -v qemu-system-aarch64 >/dev/null || [ ! -f /usr/share/AAVMF/AAVMF_CODE.fd ]
}

skipped_banner() {
  cat >&2 <<MSG

!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!
!!  QEMU or OVMF is missing: THE FIRMWARE TESTS WERE SKIPPED.
!!  Install them as root with:
!!      sudo $install_line
!!  and run scripts/test.sh again.
!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!
MSG
}

skipped=0
if platform_missing; then
  if [ "$(id -u)" -eq 0 ]; then
    $install_line || { apt-get update && $install_line; }
  else
    skipped=1
    skipped_banner
  fi
fi

host_args=() fw_args=()
[ -n "${VX_HOST_BUILD_DIR:-}" ] && host_args=(-B "$VX_HOST_BUILD_DIR")
[ -n "${VX_FIRMWARE_BUILD_DIR:-}" ] && fw_args=(-B "$VX_FIRMWARE_BUILD_DIR")
fw_dir=$(realpath -m "${VX_FIRMWARE_BUILD_DIR:-build/firmware}")
aa64_dir=$(realpath -m "${VX_FIRMWARE_AA64_BUILD_DIR:-build/firmware-aa64}")

cmake --preset host "${host_args[@]}" -DVX_FIRMWARE_BUILD_DIR="$fw_dir" -DVX_FIRMWARE_AA64_BUILD_DIR="$aa64_dir"
cmake --preset firmware "${fw_args[@]}"
cmake --preset firmware-aa64 -B "$aa64_dir"
if [ -n "${VX_HOST_BUILD_DIR:-}" ]; then
  cmake --build "$VX_HOST_BUILD_DIR" -j"$jobs"
else
  cmake --build --preset host -j"$jobs"
fi
if [ -n "${VX_FIRMWARE_BUILD_DIR:-}" ]; then
  cmake --build "$VX_FIRMWARE_BUILD_DIR" -j"$jobs"
else
  cmake --build --preset firmware -j"$jobs"
fi
cmake --build "$aa64_dir" -j"$jobs"

status=0
if [ -n "${VX_HOST_BUILD_DIR:-}" ]; then
  ctest --test-dir "$VX_HOST_BUILD_DIR" --output-on-failure -j"$jobs" || status=$?
else
  ctest --preset host -j"$jobs" || status=$?
fi

stage() {
  echo
  echo "== $1"
  shift
  "$@" || { echo "== FAILED: $*" >&2; status=1; }
}
if [ "${VX_FAST:-0}" != 1 ]; then
  stage "host suites under ASan and UBSan" env VX_JOBS="$jobs" scripts/sanitize.sh
  stage "fuzz harnesses, bounded" env VX_JOBS="$jobs" VX_FUZZ_SECONDS="${VX_FUZZ_SECONDS:-15}" scripts/fuzz.sh
  stage "benchmarks, each once" env JOBS="$jobs" VX_BENCH_BUILD_DIR="${VX_HOST_BUILD_DIR:-build/host}" \
    scripts/bench.sh --quick
fi

[ "$skipped" -eq 1 ] && skipped_banner
exit "$status"
