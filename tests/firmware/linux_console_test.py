# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The operating system after us: a Debian kernel started from the UEFI shell
takes the frame buffer of the driver's GOP for its console, and its text is
on the screen upright, in the right colours, at the right pitch.

usage: linux_console_test.py [options] WORK_DIR

The shell loads the images, connects every controller and runs the kernel's
EFI stub with a plain command line: the consoles (the serial port and the
screen) and the text colour of the screen's palette, nothing of the frame
buffer. The kernel finds no root file system and panics; its panic is the
last text on both consoles. The test then takes the picture of the screen
and reads the kernel's text in it, cell by cell, against the serial log.

Without --device the chip is the emulated board (VxEmuBoard.efi loaded before
the driver, QEMU's std VGA, on aa64 ramfb, as the platform display). After ExitBootServices
no board runs any more, so the picture is the board's video memory as the
chip scans it out (read with the monitor's pmemsave, at the scan-out's
offset and pitch). With --device the chip is a QEMU device: the picture is
the monitor's screendump of the device's console.

options:
  --arch x64|aa64   OVMF on q35 (the default) or AAVMF on virt, with that architecture's kernel
  --images DIR      a firmware build's efi/ folder (default: build/firmware/efi of this checkout,
                    build/firmware-aa64/efi for aa64)
  --kernel FILE     the kernel's EFI-stub image (default: the one scripts/fetch-kernel.sh fetches)
  --qemu BIN        QEMU binary (default: qemu-system-x86_64, qemu-system-aarch64 for aa64, from PATH)
  --qemu-from FILE  a file whose first line is the folder of the QEMU binaries (as the
                    firmware.qemu_device.build test writes it); the architecture's binary there
  --memory MIB      the machine's memory (default 512; on aa64 virt's RAM starts at 1 GiB, where
                    the chip decodes device addresses [1 GiB, 2 GiB) as its own video memory, so
                    the driver moves the console's glyphs with the processor there)
  --device ARGS     a QEMU -device argument for the card, such as vx5310,id=vx (repeatable);
                    the screendump is of the device whose id= is given, else of QEMU's first console
  --load NAME       an image of --images that the shell loads before connect -r (repeatable;
                    default RuZovorOzu.efi, with emuboard/VxEmuBoard.efi first on the emulated board;
                    none: nothing, as when the driver comes from the card's ROM)
  --vxoptionrom BIN with --device: build the card's option ROM with BIN (compressed, of the
                    --rom-image files) and give it to the first vx5310 device as romfile=
  --rom-image FILE  a driver image the ROM holds (repeatable; default the release driver of --images)
  --pci-id VVVV:DDDD  with --device: the function whose BAR 0 efifb must take (default f0c5:5310)
Exit status: 0 pass, 1 fail, 77 skipped (no QEMU, OVMF or kernel; not root, not CI).
"""

import argparse
import copy
import os
import re
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import emuboard_test  # noqa: E402
import uefi_shell  # noqa: E402

ROOT = os.path.normpath(os.path.join(HERE, os.pardir, os.pardir))
FETCH_KERNEL = os.path.join(ROOT, "scripts", "fetch-kernel.sh")
KERNEL_NAME = "vmlinuz.efi"  # the shell starts images by their .efi name

# The screen's palette: colour 0 (background) black, colour 7 (the console's
# default text) amber, whose three channels differ, so that a frame buffer
# with red and blue swapped shows another colour. The other entries keep the
# console's defaults.
TEXT_COLOR = (224, 144, 48)
_PALETTE = {
    "red": [0, 170, 0, 170, 0, 170, 0, TEXT_COLOR[0]],
    "grn": [0, 0, 170, 85, 0, 0, 170, TEXT_COLOR[1]],
    "blu": [0, 0, 0, 0, 170, 170, 170, TEXT_COLOR[2]],
}
SERIAL_CONSOLE = {"x64": "ttyS0", "aa64": "ttyAMA0"}  # the platform's first serial port


def command_line(arch):
    return "console=%s console=tty0 " % SERIAL_CONSOLE[arch] + " ".join(
        "vt.default_%s=%s" % (channel, ",".join(str(v) for v in values)) for channel, values in _PALETTE.items())


PANIC_END = "---[ end Kernel panic"
_SWITCH = re.compile(r"Console: switching to colour frame buffer device (\d+)x(\d+)[ \t]*$", re.M)
_EFIFB_BASE = re.compile(r"efifb: framebuffer at 0x([0-9a-f]+),", re.M)
_EFIFB_MODE = re.compile(r"efifb: mode is (\d+)x(\d+)x(\d+), linelength=(\d+),", re.M)
_EFIFB_COLOR = re.compile(r"efifb: Truecolor: size=([\d:]+), shift=([\d:]+)\s*$", re.M)
CHIP_PCI_ID = "f0c5:5310"

# Glyphs whose ink sits in one half of the cell in any upright, unmirrored
# font: (characters, axis, half).
_ORIENTATION = [
    ("._,", "y", "lower"),
    ("'`^\"", "y", "upper"),
    ("[(", "x", "left"),
    ("])", "x", "right"),
]


def kernel_log(console):
    """The kernel's serial log: from its banner to the end of the panic."""
    start = console.rfind("Linux version ")
    if start == -1:
        return ""
    end = console.find(PANIC_END, start)
    if end == -1:
        return console[start:]
    return console[start:console.find("\n", end) + 1 or len(console)]


def console_rows(log, columns):
    """The text rows the kernel's console shows of what it printed after it
    switched to the frame buffer: each line wrapped at the console's width
    (a line of exactly that width fills one row)."""
    switch = None
    for switch in _SWITCH.finditer(log):
        pass
    if switch is None:
        return []
    rows = []
    for line in log[switch.end():].split("\n")[1:]:
        line = line.expandtabs(8).rstrip(" ")
        rows.extend(line[i:i + columns] for i in range(0, max(len(line), 1), columns))
    while rows and rows[-1] == "":
        rows.pop()
    return rows


class Screen:
    """A picture cut into the text console's character cells."""

    def __init__(self, shot, columns, rows):
        self.width, self.height, self.rgb = shot
        self.columns, self.rows = columns, rows
        self.cell_w, self.cell_h = self.width // columns, self.height // rows

    def cell(self, row, column):
        """The cell's pixels as a tuple of 0xRRGGBB values, row by row."""
        pixels = []
        x0, y0 = column * self.cell_w, row * self.cell_h
        for y in range(y0, y0 + self.cell_h):
            at = (y * self.width + x0) * 3
            line = self.rgb[at:at + self.cell_w * 3]
            pixels.extend(line[i] << 16 | line[i + 1] << 8 | line[i + 2] for i in range(0, len(line), 3))
        return tuple(pixels)

    def lit_pattern(self, row):
        """One character a cell: '#' where any pixel is lit, ' ' where none is."""
        return "".join("#" if any(self.cell(row, c)) else " " for c in range(self.columns))


def pattern_of(text, columns):
    return "".join(" " if ch == " " else "#" for ch in text.ljust(columns))


def find_text(screen, expected):
    """The screen row where the expected rows start, matched by their pattern
    of blank and lit cells; the lowest such row, or None."""
    want = [pattern_of(r, screen.columns) for r in expected]
    have = [screen.lit_pattern(r) for r in range(screen.rows)]
    for top in range(screen.rows - len(want), -1, -1):
        if have[top:top + len(want)] == want:
            return top
    return None


def ink_centre(glyph, width, height, axis):
    """Where a glyph's lit pixels lie on an axis, as a fraction of the cell."""
    lit = [(i % width, i // width) for i, p in enumerate(glyph) if p]
    if not lit:
        return None
    if axis == "x":
        return (sum(x for x, _ in lit) / len(lit) + 0.5) / width
    return (sum(y for _, y in lit) / len(lit) + 0.5) / height


def check_screen_text(c, shot, log, min_rows=12):
    """The kernel's last console rows, read off the picture: found row by row
    in order (upright, at the right pitch), every lit pixel the text colour on
    black, one glyph a character, the glyphs upright and unmirrored."""
    switch = None
    for switch in _SWITCH.finditer(log):
        pass
    if not c.check(switch is not None, "the kernel's console switched to the frame buffer",
                   "\n".join(l for l in log.split("\n") if "efifb" in l or "Console:" in l or "fb0" in l)):
        return
    columns, rows = int(switch.group(1)), int(switch.group(2))
    screen = Screen(shot, columns, rows)
    c.check(screen.cell_w >= 4 and screen.cell_h >= 6,
            "the console's %dx%d cells fit the %dx%d picture" % (columns, rows, screen.width, screen.height))
    text = console_rows(log, columns)
    # The row below the last line holds the cursor, and the rows above the
    # text printed since the switch hold what an earlier console left.
    expected = text[-(rows - 1):]
    if not c.check(len(expected) >= min_rows, "the kernel printed %d console rows after the switch (at least %d)"
                   % (len(expected), min_rows), "\n".join(text)):
        return
    top = find_text(screen, expected)
    if not c.check(top is not None, "the kernel's last %d console rows are on the screen in order, one text row "
                   "each" % len(expected),
                   "picture:\n%s\nkernel:\n%s" % ("\n".join(screen.lit_pattern(r) for r in range(rows)),
                                                   "\n".join(pattern_of(r, columns) for r in expected))):
        return
    text_color = TEXT_COLOR[0] << 16 | TEXT_COLOR[1] << 8 | TEXT_COLOR[2]
    glyphs, colors = {}, {}
    for i, line in enumerate(expected):
        for column, ch in enumerate(line.ljust(columns)):
            cell = screen.cell(top + i, column)
            for p in set(cell):
                colors[p] = colors.get(p, 0) + 1
            if ch != " ":
                glyphs.setdefault(ch, set()).add(tuple(1 if p else 0 for p in cell))
    stray = {"0x%06x" % p: n for p, n in colors.items() if p not in (0, text_color)}
    c.check(not stray and text_color in colors,
            "the text is 0x%06x on black, as the kernel's palette says" % text_color,
            "other colours (cells): %s" % dict(sorted(stray.items(), key=lambda kv: -kv[1])[:6]))
    varied = sorted(ch for ch, shapes in glyphs.items() if len(shapes) != 1)
    c.check(not varied, "every character of the kernel's text has one glyph wherever it stands",
            "characters drawn in more than one shape: %r" % "".join(varied))
    shapes = {}
    for ch, found in glyphs.items():
        shapes.setdefault(next(iter(found)), []).append(ch)
    shared = ["".join(chars) for chars in shapes.values() if len(chars) > 1]
    c.check(not shared, "no two characters share a glyph (%d characters)" % len(glyphs),
            "characters with the same glyph: %s" % shared)
    axes = set()
    for chars, axis, half in _ORIENTATION:
        for ch in chars:
            if ch not in glyphs:
                continue
            where = ink_centre(next(iter(glyphs[ch])), screen.cell_w, screen.cell_h, axis)
            axes.add(axis)
            c.check(where is not None and (where > 0.5 if half in ("lower", "right") else where < 0.5),
                    "the glyph of %r has its ink in the %s half of its cell" % (ch, half),
                    "ink centre at %.2f of the cell" % (where or 0))
    c.check(axes == {"x", "y"}, "the text holds glyphs that show up and down and left and right", sorted(glyphs))


def check_framebuffer_log(c, log, gop):
    """efifb took the GOP's frame buffer as the firmware described it: base,
    mode, pitch and 8-bit channels in the GOP's blue-green-red order."""
    base, mode, color = _EFIFB_BASE.search(log), _EFIFB_MODE.search(log), _EFIFB_COLOR.search(log)
    c.check("efifb: cannot" not in log and "efifb: abort" not in log and base and mode and color,
            "efifb takes the GOP's frame buffer",
            "\n".join(l for l in log.split("\n") if "efifb" in l) or log[-1500:])
    if not (base and mode and color):
        return None
    width, height, depth, pitch = (int(mode.group(i)) for i in range(1, 5))
    got = {"base": int(base.group(1), 16), "width": width, "height": height, "depth": depth, "pitch": pitch}
    want = {k: v for k, v in gop.items() if v is not None and k in got}
    c.check(all(got[k] == v for k, v in want.items()),
            "efifb: frame buffer at 0x%x, %dx%dx%d, %d bytes a line, as the GOP described it"
            % (got["base"], width, height, depth, pitch),
            "expected %s" % {k: hex(v) if k == "base" else v for k, v in want.items()})
    c.check((color.group(1), color.group(2)) == ("8:8:8:8", "24:16:8:0"),
            "efifb: 8-bit channels, red above green above blue", color.group(0))
    return got


def board_gop(status):
    """The GOP the driver gives on the emulated board, from VxBoardCtl status:
    BAR 0 (the board's video memory) and the chip's scan-out, which starts at
    "scan" in video memory."""
    width, height = (int(v) for v in status["scanout"].split("x"))
    return {"base": int(status["video-base"], 0), "width": width, "height": height, "depth": 32,
            "pitch": int(status["scanout-pitch"], 0),
            "scan": int(status["video-base"], 0) + int(status["scanout-offset"], 0)}


def device_gop(c, log, pci_id):
    """On a QEMU device: the frame buffer is BAR 0 of the chip's PCI function,
    as the kernel's PCI scan lists it (and says efifb has it); the mode is the
    driver's one."""
    function = re.search(r"pci (\S+): \[%s\] type 00" % re.escape(pci_id), log)
    base = None
    if c.check(function is not None, "the kernel's PCI scan finds the %s function" % pci_id):
        name = re.escape(function.group(1))
        bar = re.search(r"pci %s: (?:reg 0x10:|BAR 0) \[mem 0x([0-9a-f]+)-" % name, log)
        base = int(bar.group(1), 16) if bar else None
        c.check(re.search(r"pci %s: BAR 0: assigned to efifb" % name, log) is not None,
                "the kernel gives BAR 0 of %s %s to efifb" % (pci_id, function.group(1)),
                "\n".join(l for l in log.split("\n") if function.group(1) in l))
    return {"base": base, "width": 800, "height": 600, "depth": 32, "pitch": 800 * 4}


def video_picture(machine, gop, work_dir):
    """The board's video memory as the chip scans it out, as (width, height, RGB)."""
    width, height, pitch = gop["width"], gop["height"], gop["pitch"]
    video = machine.memory(gop["scan"], pitch * height, os.path.join(work_dir, "video.bin"))
    rgb = bytearray(width * height * 3)
    for y in range(height):
        row = video[y * pitch:y * pitch + width * 4]
        rgb[y * width * 3:(y + 1) * width * 3:3] = row[2::4]
        rgb[y * width * 3 + 1:(y + 1) * width * 3:3] = row[1::4]
        rgb[y * width * 3 + 2:(y + 1) * width * 3:3] = row[0::4]
    shot = (width, height, bytes(rgb))
    write_ppm(os.path.join(work_dir, "screen-linux.ppm"), shot)
    return shot


def write_ppm(path, shot):
    width, height, rgb = shot
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (width, height) + rgb)


def screendump(machine, work_dir, device_id):
    path = os.path.join(work_dir, "screen-linux.ppm")
    return machine.screendump(path, device_id)


def run_linux(c, machine, shell, work_dir, emulated_board, device_id, pci_id):
    """Starts the kernel from the shell and checks what it does with the GOP."""
    gop = board_gop(emuboard_test.board_status(shell)) if emulated_board else None
    mark = len(shell.text())
    shell.type("linux.nsh")
    started = time.monotonic()
    shell.wait_for(re.escape(PANIC_END) + r".*\]---$", 120, mark)
    print("the kernel panicked %.1f s after it was started" % (time.monotonic() - started))
    time.sleep(1)  # both consoles print each line; the screen's may come a moment after the serial port's
    log = kernel_log(shell.text()[mark:])
    with open(os.path.join(work_dir, "kernel.log"), "w") as f:
        f.write(log)
    got = check_framebuffer_log(c, log, gop if emulated_board else device_gop(c, log, pci_id))
    if emulated_board:
        shot = video_picture(machine, gop, work_dir)
    else:
        shot = screendump(machine, work_dir, device_id)
        if got is not None:
            c.check(shot[:2] == (got["width"], got["height"]),
                    "the device's screen is the %dx%d the kernel uses" % (got["width"], got["height"]), shot[:2])
    check_screen_text(c, shot, log)


def run(args, platform, kernel):
    c = uefi_shell.Checks()
    tools = [] if args.device else [os.path.join(args.images, "emuboard", "VxBoardCtl.efi")]
    images = [os.path.join(args.images, name) for name in args.load] + tools
    names = [os.path.basename(name) for name in args.load]
    staged = os.path.join(args.work_dir, KERNEL_NAME)
    shutil.copy(kernel, staged)
    script = os.path.join(args.work_dir, "linux.nsh")
    with open(script, "w", newline="") as f:
        f.write("%s %s\r\n" % (KERNEL_NAME, command_line(args.arch)))
    startup = ["@echo -off", "fs0:"] + ["load " + n for n in names] + ["connect -r", "echo VXT-READY"]
    with emuboard_test.Machine(args.work_dir, args.memory) as machine, \
            uefi_shell.UefiShell(args.work_dir, images + [staged, script], startup, budget=200,
                                 platform=platform) as shell:
        console = shell.boot("VXT-READY")
        loaded = re.findall(r"^Image '.*?([^\\]+)' loaded at [0-9A-F]+ - Success$", console, re.M)
        if not c.check(loaded == names, "the shell loads %s" % (", ".join(names) or "nothing"), console[-1500:]):
            return c
        rows = emuboard_test.driver_rows(shell)
        if not c.check(any(r[1:] == ("1", "1") for r in rows),
                       "'%s' manages the chip with one child before the kernel starts" % emuboard_test.DRIVER_NAME,
                       "drivers: %s\n%s" % (rows, shell.run("pci"))):
            return c
        run_linux(c, machine, shell, args.work_dir, args.device is None, args.device_id, args.pci_id)
    return c


def fetch_kernel(arch):
    """The kernel fetch-kernel.sh keeps in its cache, or None (said why)."""
    try:
        out = subprocess.run([FETCH_KERNEL, arch], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                             timeout=600)
    except (OSError, subprocess.TimeoutExpired) as e:
        print("fetch-kernel.sh: %s" % e)
        return None
    lines = out.stdout.strip().split("\n")
    if out.returncode != 0 or not lines or not os.path.isfile(lines[-1]):
        print("fetch-kernel.sh failed (status %d):\n%s" % (out.returncode, out.stdout[-1500:]))
        return None
    return lines[-1]


def build_rom(args):
    """The card's option ROM, compressed, of the --rom-image drivers, in the
    work folder; None (said why) when vxoptionrom fails."""
    images = args.rom_image or [os.path.join(args.images, "RuZovorOzu.efi")]
    vendor, device = args.pci_id.split(":")
    rom = os.path.join(args.work_dir, "card.rom")
    os.makedirs(args.work_dir, exist_ok=True)
    done = subprocess.run([args.vxoptionrom, "--vendor", "0x" + vendor, "--device", "0x" + device, "--compress",
                           "-o", rom] + images, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        print("FAIL: vxoptionrom (status %d):\n%s" % (done.returncode, done.stdout))
        return None
    print("card ROM: %s (%s)" % (rom, ", ".join(images)))
    return rom


def parse(argv):
    parser = argparse.ArgumentParser(usage="%(prog)s [options] WORK_DIR",
                                     description=__doc__.replace(__doc__.split("\n\n")[1] + "\n\n", ""),
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("work_dir")
    parser.add_argument("--arch", choices=sorted(uefi_shell.PLATFORMS), default="x64")
    parser.add_argument("--images")
    parser.add_argument("--kernel")
    parser.add_argument("--qemu")
    parser.add_argument("--qemu-from")
    parser.add_argument("--memory", type=int)
    parser.add_argument("--vxoptionrom")
    parser.add_argument("--rom-image", action="append")
    parser.add_argument("--device", action="append")
    parser.add_argument("--load", action="append")
    parser.add_argument("--pci-id", default=CHIP_PCI_ID)
    args = parser.parse_args(argv)
    platform = uefi_shell.PLATFORMS[args.arch]
    if args.images is None:
        args.images = os.path.join(ROOT, "build", platform.preset, "efi")
    if args.qemu_from is not None:
        try:
            with open(args.qemu_from) as f:
                args.qemu = os.path.join(f.readline().strip(), os.path.basename(platform.qemu))
        except OSError as e:
            parser.error("--qemu-from: %s (the firmware.qemu_device.build test writes it)" % e)
    if args.qemu is None:
        args.qemu = platform.qemu
    if args.memory is None:
        args.memory = 512
    if args.load is None:
        args.load = ["RuZovorOzu.efi"] if args.device else [os.path.join("emuboard", "VxEmuBoard.efi"),
                                                            "RuZovorOzu.efi"]
    args.load = [name for name in args.load if name != "none"]
    args.device_id = None
    for device in args.device or []:
        found = re.search(r"(?:^|,)id=([^,]+)", device)
        if found and args.device_id is None:
            args.device_id = found.group(1)
    args.work_dir = os.path.abspath(args.work_dir)
    return args


def main(argv):
    args = parse(argv)
    platform = copy.copy(uefi_shell.PLATFORMS[args.arch])
    platform.qemu = args.qemu
    if args.device:
        devices = list(args.device)
        if args.vxoptionrom:
            rom = build_rom(args)
            if rom is None:
                return 1
            first = next((i for i, d in enumerate(devices) if d.split(",")[0] == "vx5310"), None)
            if first is None:
                print("--vxoptionrom: no vx5310 device to give the ROM to")
                return 2
            devices[first] += ",romfile=" + rom
        platform.display = [a for d in devices for a in ("-device", d)]
    kernel = args.kernel
    if kernel is None:
        status = uefi_shell.platform_status(platform)
        if status is not None:
            return status
        kernel = fetch_kernel(args.arch)
        if kernel is None:
            if os.geteuid() != 0 and not os.environ.get("CI") and not os.environ.get("VX_REQUIRE_FIRMWARE_TESTS"):
                print("SKIPPED: no Debian kernel to start")
                return uefi_shell.SKIP
            return 1
    print("kernel: %s\ncommand line: %s" % (kernel, command_line(args.arch)))
    return uefi_shell.run_image_test(args.images, args.load, args.work_dir, lambda: run(args, platform, kernel),
                                     platform)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
