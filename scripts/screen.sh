#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Boots Debian's OVMF in QEMU (std VGA) with the emulated VX5310 board and the
# release driver (startup.nsh: load VxEmuBoard.efi, load RuZovorOzu.efi,
# connect -r) and shows the screen the driver draws:
#   - with $DISPLAY set: a QEMU window, the shell on this terminal's serial
#     console (Ctrl-A X quits QEMU);
#   - without: waits for the shell, runs `ver` and `VxBoardCtl status`, takes
#     a screendump and writes it as PNG into the firmware build tree, printing
#     its path.
#   VX_FIRMWARE_BUILD_DIR=dir  firmware build directory (default: the preset's)
#   VX_SCREEN_HEADLESS=1       take the screendump even when $DISPLAY is set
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
fw_dir=$(realpath "$fw_dir")

mode=png
if [ -n "${DISPLAY:-}" ] && [ -z "${VX_SCREEN_HEADLESS:-}" ]; then
  mode=window
fi

# The program comes from -c: stdin stays the terminal, for the window's serial console.
program=$(cat <<'PY'
import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.join(os.getcwd(), "tests", "firmware"))
import uefi_shell  # noqa: E402
import emuboard_test  # noqa: E402

mode, fw_dir = sys.argv[1], sys.argv[2]
missing = uefi_shell.missing_platform()
if missing:
    sys.exit("missing %s; install with: %s" % (", ".join(missing), uefi_shell.INSTALL_LINE))
images = [os.path.join(fw_dir, "efi", p) for p in emuboard_test.IMAGES.values()]
absent = [i for i in images if not os.path.exists(i)]
if absent:
    sys.exit("missing images: %s" % ", ".join(absent))
work_dir = os.path.join(fw_dir, "screen")
os.makedirs(work_dir, exist_ok=True)
startup = ["@echo -off", "fs0:", "load VxEmuBoard.efi", "load RuZovorOzu.efi", "connect -r", "echo VXT-READY"]


def write_png(path, width, height, rgb):
    rows = b"".join(b"\0" + rgb[y * width * 3:(y + 1) * width * 3] for y in range(height))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(rows, 6)))
        f.write(chunk(b"IEND", b""))


if mode == "window":
    fat_dir = os.path.join(work_dir, "fat")
    uefi_shell.prepare_fat(fat_dir, images, startup)
    vars_file = os.path.join(work_dir, "OVMF_VARS_4M.fd")
    import shutil
    shutil.copy(uefi_shell.OVMF_VARS, vars_file)
    cmd = uefi_shell.qemu_command(fat_dir, vars_file, ["-serial", "mon:stdio"])
    cmd[cmd.index("-m") + 1] = "512"
    cmd += ["-vga", "std"]
    os.execvp(cmd[0], cmd)

try:
    with emuboard_test.Machine(work_dir) as machine, \
            uefi_shell.UefiShell(work_dir, images, startup, budget=180) as shell:
        shell.boot("VXT-READY")
        shell.run("ver")
        shell.run("VxBoardCtl status")
        emuboard_test.settle()
        width, height, rgb = machine.screendump(os.path.join(work_dir, "screen.ppm"))
        shell.shutdown()
except uefi_shell.ShellError as e:
    sys.exit("screen.sh: %s (console log: %s)" % (e, os.path.join(work_dir, "console.log")))
png = os.path.join(work_dir, "screen.png")
write_png(png, width, height, rgb)
print(png)
PY
)
exec python3 -c "$program" "$mode" "$fw_dir"
