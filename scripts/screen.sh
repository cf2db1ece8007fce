#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Boots Debian's OVMF in QEMU (std VGA) with the emulated VX5310 board and the
# release driver (startup.nsh: load VxEmuBoard.efi, load RuZovorOzu.efi,
# connect -r), or with --arch aa64 Debian's AAVMF on QEMU's virt machine
# (ramfb) with the AArch64 images, and leaves you at the UEFI shell on this
# terminal (the serial console; Ctrl-A X quits QEMU, Ctrl-A C switches to
# QEMU's monitor):
#   - with $DISPLAY set, a QEMU window shows the screen the driver draws;
#   - without, only the terminal: VxBoardCtl status and VxGopCheck work the
#     same, and --dump shows the screen afterwards.
# usage: scripts/screen.sh [--arch x64|aa64] [--dump FILE] [--batch]
#   --arch ARCH  x64 (the default: the firmware preset, OVMF) or aa64 (the
#                firmware-aa64 preset, AAVMF)
#   --dump FILE  when the shell powers the machine off (reset -s), write
#                QEMU's screen as PNG to FILE (QEMU's screen is larger than
#                the driver's 800 x 600, which sits in its top-left corner)
#   --batch      no shell for you: wait for the shell, run ver and
#                VxBoardCtl status, write the screen as PNG (to FILE, or
#                into the firmware build tree) and print its path
#   VX_FIRMWARE_BUILD_DIR=dir  firmware build directory of that architecture
#                              (default: the preset's)
#   VX_SCREEN_HEADLESS=1       the same as --batch
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  sed -n 's/^# \{0,1\}//; /^usage:/,/^  VX_SCREEN_HEADLESS/p' "$0"
}
dump=
arch=x64
batch=${VX_SCREEN_HEADLESS:+1}
while [ $# -gt 0 ]; do
  case $1 in
    --arch)
      [ $# -ge 2 ] && { [ "$2" = x64 ] || [ "$2" = aa64 ]; } || { usage >&2; exit 2; }
      arch=$2
      shift 2
      ;;
    --dump)
      [ $# -ge 2 ] && [ -n "$2" ] || { usage >&2; exit 2; }
      dump=$2
      shift 2
      ;;
    --batch) batch=1; shift ;;
    -h | --help) usage; exit 0 ;;
    *) echo "screen.sh: unknown argument '$1'" >&2; usage >&2; exit 2 ;;
  esac
done
if [ -n "$dump" ]; then
  mkdir -p "$(dirname "$dump")"
  dump=$(realpath "$dump")
fi

preset=firmware
[ "$arch" = aa64 ] && preset=firmware-aa64
fw_dir=${VX_FIRMWARE_BUILD_DIR:-build/$preset}
if [ -n "${VX_FIRMWARE_BUILD_DIR:-}" ]; then
  cmake --preset "$preset" -B "$fw_dir" >/dev/null
  cmake --build "$fw_dir"
else
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
fi
fw_dir=$(realpath "$fw_dir")

mode=terminal
if [ -n "$batch" ]; then
  mode=batch
elif [ -n "${DISPLAY:-}" ]; then
  mode=window
fi

# The program comes from -c: stdin stays the terminal, for the serial console.
program=$(cat <<'PY'
import os
import shutil
import struct
import subprocess
import sys
import time
import zlib

sys.path.insert(0, os.path.join(os.getcwd(), "tests", "firmware"))
import uefi_shell  # noqa: E402
import emuboard_test  # noqa: E402

mode, fw_dir, dump = sys.argv[1], sys.argv[2], sys.argv[3]
platform = uefi_shell.PLATFORMS[sys.argv[4]]
emuboard_test.PLATFORM[0] = platform
missing = uefi_shell.missing_platform(platform)
if missing:
    sys.exit("missing %s; install with: %s" % (", ".join(missing), platform.install_line))
images = [os.path.join(fw_dir, "efi", p) for p in emuboard_test.IMAGES.values()]
absent = [i for i in images if not os.path.exists(i)]
if absent:
    sys.exit("missing images: %s" % ", ".join(absent))
foreign = uefi_shell.foreign_pci_ids(os.path.join(fw_dir, "efi"))
if foreign:
    sys.exit("screen.sh: " + foreign)
work_dir = os.path.join(fw_dir, "screen")
os.makedirs(work_dir, exist_ok=True)
startup = ["@echo -off", "fs0:", "load VxEmuBoard.efi", "load RuZovorOzu.efi", "connect -r"]


def write_png(path, width, height, rgb):
    rows = b"".join(b"\0" + rgb[y * width * 3:(y + 1) * width * 3] for y in range(height))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(rows, 6)))
        f.write(chunk(b"IEND", b""))


def write_screen(machine, path):
    width, height, rgb = machine.screendump(os.path.join(work_dir, "screen.ppm"))
    write_png(path, width, height, rgb)
    sys.stderr.write("screen.sh: QEMU's screen is %d x %d; the driver's 800 x 600 sits in its top-left corner\n"
                     % (width, height))


if mode == "batch":
    try:
        with emuboard_test.Machine(work_dir) as machine, \
                uefi_shell.UefiShell(work_dir, images, startup + ["echo VXT-READY"], budget=180,
                                     platform=platform) as shell:
            shell.boot("VXT-READY")
            shell.run("ver")
            shell.run("VxBoardCtl status")
            emuboard_test.settle()
            png = dump or os.path.join(work_dir, "screen.png")
            write_screen(machine, png)
            shell.shutdown()
    except uefi_shell.ShellError as e:
        sys.exit("screen.sh: %s (console log: %s)" % (e, os.path.join(work_dir, "console.log")))
    print(png)
    sys.exit(0)

hint = "Emulated VX5310 board and release driver connected. Try VxBoardCtl status and VxGopCheck."
if dump:
    hint += " reset -s leaves and writes the screen to " + dump
startup += ["echo \"%s\"" % hint.replace("\\", "/")]
fat_dir = os.path.join(work_dir, "fat")
uefi_shell.prepare_fat(fat_dir, images, startup)
vars_file = os.path.join(work_dir, os.path.basename(platform.vars_template))
shutil.copy(platform.vars_template, vars_file)
cmd = uefi_shell.qemu_command(fat_dir, vars_file, ["-serial", "mon:stdio"], platform)
cmd[cmd.index("-m") + 1] = "512"
cmd += platform.display
if mode == "terminal":
    cmd += ["-display", "none"]
sys.stderr.write("screen.sh: the UEFI shell comes up on this terminal; reset -s powers off, "
                 "Ctrl-A X quits QEMU at once\n")
if not dump:
    os.execvp(cmd[0], cmd)

# With a screendump to take, QEMU stops instead of exiting when the shell
# powers off; a second monitor on a socket sees that, takes the screen and
# ends QEMU.
machine = emuboard_test.Machine(work_dir)
cmd += ["-no-shutdown", "-monitor", "unix:%s,server,nowait" % machine.socket_path]
qemu = subprocess.Popen(cmd)
taken = False
while qemu.poll() is None:
    time.sleep(0.5)
    try:
        if "shutdown" not in machine.monitor("info status"):
            continue
        write_screen(machine, dump)
        taken = True
        machine.monitor("quit")
    except uefi_shell.ShellError:
        continue
    break
qemu.wait()
if taken:
    print(dump)
elif qemu.returncode != 0:
    sys.exit("screen.sh: QEMU failed (exit status %d): no screendump" % qemu.returncode)
else:
    sys.exit("screen.sh: QEMU ended before the shell powered off: no screendump (leave with reset -s)")
PY
)
exec python3 -c "$program" "$mode" "$fw_dir" "$dump" "$arch"
