#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Boots Debian's OVMF in QEMU with the release driver loaded (startup.nsh
# runs `load RuZovorOzu.efi` and `drivers`) and leaves you at the UEFI shell
# on this terminal. RuZovorOzuDebug.efi is on FS0: too. Ctrl-A X quits QEMU.
#   VX_FIRMWARE_BUILD_DIR=dir  firmware build directory (default: the preset's)
set -euo pipefail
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
