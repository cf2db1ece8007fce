#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# usage: scripts/shell.sh
# Boots Debian's OVMF in QEMU with the release driver loaded (startup.nsh
# runs `load RuZovorOzu.efi` and `drivers`) and leaves you at the UEFI shell
# on this terminal. RuZovorOzuDebug.efi is on FS0: too. Ctrl-A X quits QEMU.
#   VX_FIRMWARE_BUILD_DIR=dir  firmware build directory (default: the preset's)
set -euo pipefail
case "${1:-}" in
  -h | --help) sed -n '3,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"; exit 0 ;;
  "") ;;
  *) echo "$(basename "$0"): unknown argument '$1' (--help for usage)" >&2; exit 2 ;;
esac
cd "$(dirname "$0")/.."

fw_dir=${VX_FIRMWARE_BUILD_DIR:-build/firmware}
if [ -n "${VX_FIRMWARE_BUILD_DIR:-}" ]; then
  cmake --preset firmware -B "$fw_dir" >/dev/null
  cmake --build "$fw_dir"
else
  cmake --preset firmware >/dev/null
  cmake --build --preset firmware
fi
exec python3 tests/firmware/uefi_shell.py "$fw_dir/shell" "$fw_dir/efi/RuZovorOzu.efi" "$fw_dir/efi/RuZovorOzuDebug.efi"
