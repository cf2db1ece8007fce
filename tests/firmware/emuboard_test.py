# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The release driver on an emulated VX5310 inside real firmware: OVMF in QEMU
with a std VGA display, VxEmuBoard.efi providing the chip, RuZovorOzu.efi
driving it, the shell's console drawn through the driver's GOP and shown on
QEMU's screen, which the test reads back with the monitor's screendump.

usage: emuboard_test.py IMAGE_DIR WORK_DIR [DRIVER] [console|driver-options|pci-io-failures] [x64|aa64]
The console case (the default) loads the images from the shell; the
driver-options case has the boot manager load them as Driver#### options and
runs VxGopCheck under board faults; the pci-io-failures case makes one call
of the board's PCI I/O fail at a time (attributes, BAR descriptors, Map, the
N-th call) and connects and checks the driver under each. x64 (the default) boots OVMF on q35 with
std VGA, aa64 AAVMF on virt with ramfb; there the console case runs the
driver-options case's fault runs too.
IMAGE_DIR is a firmware build's efi/ folder (RuZovorOzu.efi,
emuboard/VxEmuBoard.efi, emuboard/VxBoardCtl.efi, emuboard/VxReconnect.efi,
gopcheck/VxGopCheck.efi).
DRIVER is the driver image to test, relative to IMAGE_DIR (default
RuZovorOzu.efi; fast/RuZovorOzu.efi is the fast profile's).
Exit status: 0 pass, 1 fail, 77 skipped (no QEMU or OVMF, not root, not CI).
"""

import os
import re
import socket
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import uefi_shell  # noqa: E402

DRIVER_NAME = "VXGPU Video Driver"
ADAPTER_NAME = "VXGPU Video PCI Adapter"
# The board sends INTA#: its PCI node must not be device 0, which platforms
# take for the host bridge (a debug OVMF asserts when it routes the board's
# interrupt line).
BOARD_PATH = r"VenHw\(8C5E77DB-55F7-423F-BA44-9704A1532051\)/Pci\(0x10,0x0\)"
CHILD_ADR = "AcpiAdr(0x80010100)"
IMAGES = {
    "RuZovorOzu.efi": "RuZovorOzu.efi",
    "VxEmuBoard.efi": os.path.join("emuboard", "VxEmuBoard.efi"),
    "VxBoardCtl.efi": os.path.join("emuboard", "VxBoardCtl.efi"),
    "VxGopCheck.efi": os.path.join("gopcheck", "VxGopCheck.efi"),
    "VxReconnect.efi": os.path.join("emuboard", "VxReconnect.efi"),
}
FAST_PROFILE = [False]  # set by main() for the fast profile's image (fast/RuZovorOzu.efi)
PLATFORM = [uefi_shell.X64]  # set by main()
CLEAR_DWORDS = 0x100000  # the mode set clears the first 4 MiB
RECONNECTS = 10
LINE_HEIGHT = 19  # the graphics console's glyph rows
SCREEN_W, SCREEN_H = 800, 600

_DRIVER_ROW = re.compile(r"^\s*([0-9A-F]+)\s+([0-9A-F]{8})\s+(\S)\s+(\S)\s+(\S)\s+(\S+)\s+(\S+)\s+(.*?)\s*$")
_MARKER = re.compile(r"^VXGOPCHECK MARKER x=(\d+) y=(\d+) w=(\d+) h=(\d+) color=0x([0-9A-Fa-f]{6})\s*$", re.M)
_SUMMARY = re.compile(r"^VXGOPCHECK SUMMARY passed=(\d+) failed=(\d+)\s*$", re.M)


class Machine:
    """QEMU's command line for this test: std VGA, 512 MiB (or MEMORY), and the human
    monitor on a unix socket (the harness builds the rest)."""

    def __init__(self, work_dir, memory=512):
        self.memory_mib = memory
        self.socket_path = os.path.join(work_dir, "monitor.sock")
        if len(self.socket_path) > 100:  # a unix socket path holds at most 107 bytes
            self.socket_path = os.path.join(tempfile.mkdtemp(prefix="vxemu-"), "monitor.sock")
        if os.path.exists(self.socket_path):
            os.unlink(self.socket_path)
        self._original = uefi_shell.qemu_command

    def __enter__(self):
        original, socket_path, memory = self._original, self.socket_path, self.memory_mib

        def command(fat_dir, vars_file, serial, platform=uefi_shell.X64, extra_args=()):
            cmd = list(original(fat_dir, vars_file, serial, platform, extra_args))
            cmd[cmd.index("-m") + 1] = str(memory)
            monitor = cmd.index("-monitor")
            cmd[monitor + 1] = "unix:%s,server,nowait" % socket_path
            return cmd + platform.display

        uefi_shell.qemu_command = command
        return self

    def __exit__(self, *exc):
        uefi_shell.qemu_command = self._original
        return False

    def monitor(self, command, timeout=20):
        """Runs one monitor command; returns what the monitor printed."""
        deadline = time.monotonic() + timeout
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(timeout)
        try:
            sock.connect(self.socket_path)

            def until_prompt():
                data = b""
                while not data.endswith(b"(qemu) "):
                    if time.monotonic() > deadline:
                        raise uefi_shell.ShellError("monitor: no prompt after %r" % command)
                    chunk = sock.recv(4096)
                    if not chunk:
                        raise uefi_shell.ShellError("monitor closed during %r" % command)
                    data += chunk
                return data

            until_prompt()
            sock.sendall(command.encode("ascii") + b"\n")
            return until_prompt().decode("latin-1")
        except OSError as e:
            raise uefi_shell.ShellError("monitor command %r: %s" % (command, e))
        finally:
            sock.close()

    def screendump(self, path, device=None):
        """QEMU's screen (the console of the device with id DEVICE, else the
        first console) as (width, height, RGB bytes)."""
        if os.path.exists(path):
            os.unlink(path)
        out = self.monitor('screendump "%s"%s' % (path, " " + device if device else ""))
        deadline = time.monotonic() + 20
        while True:
            try:
                return read_ppm(path)
            except (OSError, ValueError):
                if time.monotonic() > deadline:
                    raise uefi_shell.ShellError("screendump %s did not appear; monitor: %s" % (path, out[-300:]))
                time.sleep(0.2)

    def memory(self, address, size, path):
        if os.path.exists(path):
            os.unlink(path)
        # Quoted: the size is an expression, in which '/' would divide.
        out = self.monitor('pmemsave 0x%x %d "%s"' % (address, size, path))
        deadline = time.monotonic() + 20
        while not (os.path.exists(path) and os.path.getsize(path) == size):
            if time.monotonic() > deadline:
                raise uefi_shell.ShellError("pmemsave %s did not appear; monitor: %s" % (path, out[-300:]))
            time.sleep(0.2)
        with open(path, "rb") as f:
            return f.read()


def read_ppm(path):
    """A binary PPM (P6, maxval 255) as (width, height, RGB bytes)."""
    with open(path, "rb") as f:
        data = f.read()
    fields, pos = [], 0
    while len(fields) < 4:
        while pos < len(data) and data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos)
            continue
        end = pos
        while end < len(data) and not data[end:end + 1].isspace():
            end += 1
        if end == pos:
            raise ValueError("short PPM header")
        fields.append(data[pos:end])
        pos = end
    if fields[0] != b"P6" or fields[3] != b"255":
        raise ValueError("not an 8-bit P6 PPM")
    width, height = int(fields[1]), int(fields[2])
    pixels = data[pos + 1:pos + 1 + width * height * 3]
    if len(pixels) != width * height * 3:
        raise ValueError("truncated PPM")
    return width, height, pixels


def pixel(shot, x, y):
    width, _, rgb = shot
    i = (y * width + x) * 3
    return rgb[i] << 16 | rgb[i + 1] << 8 | rgb[i + 2]


def lit_rows(shot):
    """Glyph rows (of the driver's 800 x 600 screen) holding any non-black pixel."""
    width, _, rgb = shot
    rows = set()
    for y in range(SCREEN_H):
        line = rgb[y * width * 3:(y * width + SCREEN_W) * 3]
        if line.count(0) != len(line):
            rows.add(y // LINE_HEIGHT)
    return rows


def lit_fraction(shot):
    width, _, rgb = shot
    lit = 0
    for y in range(SCREEN_H):
        line = rgb[y * width * 3:(y * width + SCREEN_W) * 3]
        lit += sum(1 for x in range(0, len(line), 3) if line[x] | line[x + 1] | line[x + 2])
    return lit / float(SCREEN_W * SCREEN_H)


def outside_black(shot):
    """True when nothing but the driver's screen is drawn on the platform display."""
    width, height, rgb = shot
    for y in range(height):
        row = rgb[y * width * 3:(y + 1) * width * 3]
        if y < SCREEN_H:
            row = row[SCREEN_W * 3:]
        if row.count(0) != len(row):
            return False
    return True


def frame_mismatches(shot, video, pitch):
    """Pixels of the driver's screen that differ from video memory (BGRX)."""
    width, _, rgb = shot
    bad = 0
    for y in range(SCREEN_H):
        screen = rgb[y * width * 3:(y * width + SCREEN_W) * 3]
        row = video[y * pitch:y * pitch + SCREEN_W * 4]
        bad += sum(1 for x in range(SCREEN_W)
                   if screen[3 * x] != row[4 * x + 2] or screen[3 * x + 1] != row[4 * x + 1]
                   or screen[3 * x + 2] != row[4 * x])
    return bad


def board_status(shell):
    """VxBoardCtl status as {name: value}."""
    out = shell.run("VxBoardCtl status")
    values = {}
    for line in out.split("\n"):
        parts = line.split()
        if len(parts) == 3 and parts[0] == "vxboard":
            values[parts[1]] = parts[2]
    if "pcio-calls" not in values:
        raise uefi_shell.ShellError("VxBoardCtl status printed no counters:\n" + out)
    return values


def number(status, name):
    return int(status[name], 0)


def driver_rows(shell):
    rows = []
    for line in shell.run("drivers").split("\n"):
        m = _DRIVER_ROW.match(line)
        if m and m.group(8).startswith(DRIVER_NAME):
            rows.append((m.group(1), m.group(6), m.group(7)))
    return rows


def managed(shell, driver):
    """dh -d of the driver: (controller, controller name, child, child text)."""
    out = shell.run("dh -d " + driver)
    ctrl = re.search(r"^\s*Ctrl\[([0-9A-F]+)\]\s*:\s*(.*?)\s*$", out, re.M)
    child = re.search(r"^\s*Child\[([0-9A-F]+)\]\s*:\s*(.*?)\s*$", out, re.M)
    return (ctrl.group(1) if ctrl else None, ctrl.group(2) if ctrl else "",
            child.group(1) if child else None, child.group(2) if child else "", out)


def settle(seconds=1.2):
    # The board shows the scanout four times a second.
    time.sleep(seconds)


def check_console_screen(c, machine, shell, work_dir, name, status):
    """After `cls` and one echo, the console's few lines sit at the top of
    QEMU's screen and the screen equals the board's video memory."""
    shell.run("cls")
    shell.run("echo VXT-SCREEN " + name)
    settle()
    shot = machine.screendump(os.path.join(work_dir, "screen-%s.ppm" % name))
    rows = lit_rows(shot)
    c.check(len(rows) >= 2 and max(rows) <= 4,
            "%s: the console's fresh lines appear at the top of QEMU's screen" % name, sorted(rows))
    c.check(outside_black(shot), "%s: nothing else is drawn on the platform display" % name)
    video = machine.memory(int(status["video-base"], 0), number(status, "scanout-pitch") * SCREEN_H,
                           os.path.join(work_dir, "video-%s.bin" % name))
    bad = frame_mismatches(shot, video, number(status, "scanout-pitch"))
    c.check(bad == 0, "%s: QEMU's screen shows the board's scanout exactly" % name, "%d pixels differ" % bad)
    return shot


_MEMMAP_ROW = re.compile(r"^(\S+)\s+([0-9A-F]{16})-([0-9A-F]{16})\s", re.M)


def check_video_reserved(c, shell, status, name):
    """The board's video memory is reserved memory in the firmware's memory
    map, as a card's memory is no RAM: an operating system leaves it alone
    and can keep the GOP's frame buffer there."""
    base = int(status["video-base"], 0)
    last = base + (number(status, "video-mib") << 20) - 1
    out = shell.run("memmap")
    rows = [(kind, int(start, 16), int(end, 16)) for kind, start, end in _MEMMAP_ROW.findall(out)]
    holding = [r for r in rows if r[1] <= last and r[2] >= base]
    c.check(len(holding) == 1 and holding[0][0] == "Reserved" and holding[0][1] <= base and last <= holding[0][2],
            "%s: the memory map has the board's video memory 0x%x-0x%x as Reserved" % (name, base, last),
            [(kind, "0x%x-0x%x" % (start, end)) for kind, start, end in holding] or out[-1500:])


def check_clean_board(c, status, name):
    for counter in ("dma-faults", "unmapped-dma", "live-mappings", "draw-errors", "draw-refused",
                    "dma-overruns", "draw-dropped"):
        c.check(number(status, counter) == 0, "%s: board reports %s 0" % (name, counter), status.get(counter))


# ---- Every controller of the platform disconnected and connected again ------

RECONNECT_ALL_ROUNDS = 2
_RECONNECT_ROUND = re.compile(r"^vxreconnect round (\d+) handles (\d+) disconnected (\d+) failed (\d+) "
                              r"connected (\d+)\s*$", re.M)


def check_reconnect_all(c, machine, shell, work_dir):
    """VxReconnect does to the whole platform what a conformance test's
    driver-binding test does: every handle's DisconnectController, then every
    handle's ConnectController recursively, twice. QEMU's own display goes
    and comes back under the board; afterwards the firmware still runs, the
    driver's GOP passes its checks and the board shows its scanout again."""
    before = board_status(shell)
    out = shell.run("VxReconnect.efi %d" % RECONNECT_ALL_ROUNDS, timeout=150)
    rounds = _RECONNECT_ROUND.findall(out)
    c.check(len(rounds) == RECONNECT_ALL_ROUNDS and "vxreconnect done rounds %d" % RECONNECT_ALL_ROUNDS in out
            and all(int(r[2]) > 0 and r[3] == "0" for r in rounds),
            "every controller disconnected and connected again, %d times" % RECONNECT_ALL_ROUNDS, out)
    log = uefi_shell.clean_log(shell.log_path)
    c.check("Exception Type" not in log, "no processor exception while the platform reconnected",
            log[log.find("Exception Type") - 200:][:1500] if "Exception Type" in log else "")

    rows = driver_rows(shell)
    c.check(len(rows) == 1 and rows[0][1:] == ("1", "1"),
            "after the reconnects the driver manages the board again with one child", rows)
    status = board_status(shell)
    c.check(status["display"] != "none" and status["display-exclusive"] == "1"
            and number(status, "display-taken") == number(before, "display-taken") + RECONNECT_ALL_ROUNDS,
            "the board gave QEMU's display up and took it back in every round",
            "display %s, exclusive %s, taken %s -> %s" % (status.get("display"), status.get("display-exclusive"),
                                                          before.get("display-taken"), status.get("display-taken")))

    shell.run("cls")
    check_out = shell.run("VxGopCheck.efi", timeout=120)
    passes = re.findall(r"^PASS \S+", check_out, re.M)
    summary = _SUMMARY.search(check_out)
    c.check(summary is not None and int(summary.group(2)) == 0 and not re.search(r"^FAIL ", check_out, re.M)
            and int(summary.group(1)) == len(passes) > 0,
            "after the reconnects VxGopCheck passes every check (%d)" % len(passes), check_out)
    first = board_status(shell)
    settle()
    second = board_status(shell)
    c.check(number(second, "frames-shown") > number(first, "frames-shown")
            and number(second, "frames-failed") == number(before, "frames-failed"),
            "after the reconnects the board shows frames on QEMU's display again",
            "frames shown %s -> %s, failed %s -> %s" % (first["frames-shown"], second["frames-shown"],
                                                       before["frames-failed"], second["frames-failed"]))
    check_console_screen(c, machine, shell, work_dir, "reconnected-all", second)
    check_clean_board(c, board_status(shell), "after the platform reconnected")

# ---- end of the platform reconnect ---------------------------------------------


# ---- VxGopCheck behind the platform mappings of IOMMU and encrypted-memory platforms ----
MAPPING_RUNS = [
    # fault words, what the board's counters must show of that mapping, whether the DMA engine moves pixels
    ("bounce", "maps", True),
    ("map-short:1000", "short-maps", True),
    # Mappings inside the chip's video window, as on AArch64 virt with RAM
    # from 1 GiB: the driver moves the host rectangles with the processor.
    ("map-window", "maps", False),
]


def run_gopcheck(shell):
    """VxGopCheck's output and whether every check passed."""
    shell.run("cls")
    out = shell.run("VxGopCheck.efi", timeout=120)
    passes = re.findall(r"^PASS \S+", out, re.M)
    fails = re.findall(r"^FAIL .*$", out, re.M)
    summary = _SUMMARY.search(out)
    ok = (summary is not None and int(summary.group(2)) == 0 and not fails
          and int(summary.group(1)) == len(passes) > 0)
    return ok, len(passes), out


def check_gopcheck_under_mappings(c, shell, ctrl):
    """With the board's Map bouncing through a pool buffer, mapping less
    than asked, or mapping where the chip's engine cannot reach, VxGopCheck
    still passes, and nothing stays mapped."""
    for faults, counter, by_dma in MAPPING_RUNS:
        out = shell.run("disconnect " + ctrl)
        if not c.check("Success" in out, "%s: disconnect %s" % (faults, ctrl), out):
            return
        out = shell.run("VxBoardCtl set fault=none," + faults)
        if not c.check("vxboard set ok" in out, "%s: the unbound board takes fault=%s" % (faults, faults), out):
            return
        out = shell.run("connect %s -r" % ctrl, timeout=120)
        if not c.check("Success" in out, "%s: connect %s -r" % (faults, ctrl), out):
            return
        ok, passed, out = run_gopcheck(shell)
        c.check(ok, "%s: VxGopCheck passes every check (%d)" % (faults, passed), out)
        status = board_status(shell)
        c.check(status.get("faults") == faults, "%s: the board reports fault %s" % (faults, faults),
                status.get("faults"))
        c.check(number(status, counter) > 0 and (number(status, "dma-transfers") > 0) == by_dma,
                "%s: the transfers went through the board's %s, %s" % (
                    faults, counter, "by DMA" if by_dma else "none by DMA"),
                (status.get(counter), status.get("dma-transfers")))
        check_clean_board(c, status, faults)
    out = shell.run("disconnect " + ctrl)
    c.check("Success" in out, "disconnect %s before the faults are cleared" % ctrl, out)
    out = shell.run("VxBoardCtl set fault=none")
    c.check("vxboard set ok" in out, "the board takes fault=none again", out)
    out = shell.run("connect %s -r" % ctrl, timeout=120)
    c.check("Success" in out, "connect %s -r without faults" % ctrl, out)

# ---- end of the mapping runs ------------------------------------------------------


def run(image_dir, work_dir):
    c = uefi_shell.Checks()
    images = [os.path.join(image_dir, path) for path in IMAGES.values()]
    startup = [
        "@echo -off",
        "fs0:",
        "echo VXT-STEP load-board",
        "load VxEmuBoard.efi",
        "echo VXT-STEP load-driver",
        "load RuZovorOzu.efi",
        "echo VXT-STEP connect",
        "connect -r",
        "echo VXT-READY",
    ]
    with Machine(work_dir) as machine, \
            uefi_shell.UefiShell(work_dir, images, startup, budget=200, platform=PLATFORM[0]) as shell:
        console = shell.boot("VXT-READY")
        board_out = console.split("VXT-STEP load-board\n", 1)[-1].split("VXT-STEP load-driver\n", 1)[0]
        c.check(re.search(r"^VxEmuBoard: 64bit board, register BAR 32 MiB, faults none, video at 0x[0-9a-f]+ "
                          r"\(32 MiB\), display exclusive, ConOut (added|listed)$", board_out, re.M) is not None
                and "VxEmuBoard.efi' loaded at" in board_out and "Success" in board_out,
                "the board loads, takes the platform display and lists its display in ConOut", board_out)

        rows = driver_rows(shell)
        if not c.check(len(rows) == 1 and rows[0][1:] == ("1", "1"),
                       "drivers: '%s' manages one device with one child" % DRIVER_NAME, rows):
            return c
        driver = rows[0][0]
        ctrl, ctrl_name, child, child_text, dh_out = managed(shell, driver)
        c.check(ctrl is not None and ctrl_name == ADAPTER_NAME,
                "dh -d: the driver manages the emulated controller, named '%s'" % ADAPTER_NAME, dh_out)
        c.check(child is not None and re.search(BOARD_PATH + "/" + re.escape(CHILD_ADR), child_text) is not None,
                "dh -d: its child is the board's path plus " + CHILD_ADR, dh_out)
        if ctrl is None or child is None:
            return c
        tree = shell.run("devtree")
        c.check(re.search(r"^(\s*)Ctrl\[%s\] %s\n\1\s+Ctrl\[%s\] " % (ctrl, re.escape(ADAPTER_NAME), child),
                          tree, re.M) is not None,
                "devtree: the child hangs below the controller named '%s'" % ADAPTER_NAME, tree[-1500:])
        child_dh = shell.run("dh " + child)
        c.check(re.search(r"DevicePath\([^\n]*" + re.escape(CHILD_ADR) + r"\)", child_dh) is not None,
                "dh %s: device path ending in %s" % (child, CHILD_ADR), child_dh)
        c.check(re.search(r"(?<![\w])GraphicsOutput(?![\w])", child_dh) is not None,
                "dh %s: the child carries the GOP" % child, child_dh)
        c.check(re.search(r"(?<![\w])SimpleTextOut(?![\w])", child_dh) is not None
                and re.search(r"(?<![\w])ConsoleOut(?![\w])", child_dh) is not None,
                "dh %s: the graphics console and the console splitter took the child" % child, child_dh)

        shell.step("console")
        before = board_status(shell)
        check_video_reserved(c, shell, before, "at load")
        c.check(before["scanout"] == "800x600" and before["display-exclusive"] == "1",
                "the chip scans out 800x600 and the board shows it on the platform display",
                (before.get("scanout"), before.get("display")))
        # virt's RAM starts at 1 GiB, inside the device addresses the chip keeps for its video memory.
        bus_offset = "0x100000000" if PLATFORM[0] is uefi_shell.AA64 else "0x0"
        c.check(before.get("bus-offset") == bus_offset,
                "the board's host bridge places host memory at offset %s" % bus_offset, before.get("bus-offset"))
        # Today the mode set clears by 0x100000 processor writes; the fast
        # profile has the drawing engine fill 1024 x 1024 pixels instead.
        writes, drawn = number(before, "mem-writes"), number(before, "draw-pixels")
        if FAST_PROFILE[0]:
            c.check(writes < CLEAR_DWORDS and drawn >= CLEAR_DWORDS,
                    "fast profile: the mode set cleared by the drawing engine, not by writes",
                    "mem-writes %d, draw-pixels %d" % (writes, drawn))
        else:
            c.check(writes >= CLEAR_DWORDS, "the mode set cleared 4 MiB by writes", "mem-writes %d" % writes)
        shell.run("ls")
        shell.run("echo VXT-PRINTED the shell printed this line through the VX5310")
        after = board_status(shell)
        for counter in ("pcio-calls", "dma-transfers", "frames-shown"):
            c.check(number(after, counter) > number(before, counter),
                    "the board's %s grew while the shell printed" % counter,
                    "%s -> %s" % (before[counter], after[counter]))
        settle()
        shot = machine.screendump(os.path.join(work_dir, "screen-console.ppm"))
        fraction = lit_fraction(shot)
        rows = lit_rows(shot)
        c.check(0.005 < fraction < 0.4 and len(rows) >= 10,
                "QEMU's screen is not blank and shows text-like content",
                "lit fraction %.4f, lit glyph rows %s" % (fraction, sorted(rows)))
        c.check(outside_black(shot), "only the driver's 800x600 screen is drawn on QEMU's display")

        shell.step("gopcheck")
        shell.run("cls")
        check_out = shell.run("VxGopCheck.efi", timeout=120)
        passes = re.findall(r"^PASS \S+", check_out, re.M)
        fails = re.findall(r"^FAIL .*$", check_out, re.M)
        summary = _SUMMARY.search(check_out)
        c.check(summary is not None and int(summary.group(2)) == 0 and not fails
                and int(summary.group(1)) == len(passes) > 0,
                "VxGopCheck passes every check (%d)" % len(passes), check_out)
        marker = _MARKER.search(check_out)
        if c.check(marker is not None, "VxGopCheck says where its marker is", check_out):
            x, y, w, h = (int(marker.group(i)) for i in range(1, 5))
            color = int(marker.group(5), 16)
            settle()
            shot = machine.screendump(os.path.join(work_dir, "screen-marker.ppm"))
            wrong = [(px, py, "0x%06x" % pixel(shot, px, py))
                     for py in range(y, y + h) for px in range(x, x + w)
                     if px < shot[0] and py < shot[1] and pixel(shot, px, py) != color]
            c.check(w > 0 and h > 0 and x + w <= SCREEN_W and y + h <= SCREEN_H and not wrong,
                    "the marker 0x%06x sits at (%d,%d) %dx%d on QEMU's screen" % (color, x, y, w, h),
                    "%d pixels differ, first %s" % (len(wrong), wrong[:3]))
        check_clean_board(c, board_status(shell), "after VxGopCheck")

        shell.step("reconnect")
        for i in range(RECONNECTS):
            out = shell.run("disconnect " + ctrl)
            if not c.check("Success" in out, "disconnect %s (%d)" % (ctrl, i + 1), out):
                break
            out = shell.run("connect %s -r" % ctrl, timeout=120)
            if not c.check("Success" in out, "connect %s -r (%d)" % (ctrl, i + 1), out):
                break
        rows = driver_rows(shell)
        c.check(len(rows) == 1 and rows[0][1:] == ("1", "1"),
                "after %d reconnects the driver manages one device with one child" % RECONNECTS, rows)
        refused = shell.run("VxBoardCtl set board=embedded")
        c.check("vxboard error driver-bound" in refused and "VxBoardCtl unbind" in refused,
                "the board refuses reconfiguration while bound and says how to unbind it", refused)
        out = shell.run("VxBoardCtl unbind")
        c.check("vxboard unbind ok" in out and board_status(shell)["driver-bound"] == "0",
                "VxBoardCtl unbind disconnects the driver from the board", out)
        c.check("Success" in shell.run("connect %s -r" % ctrl, timeout=120), "connect %s -r after unbind" % ctrl)
        rows = driver_rows(shell)
        c.check(len(rows) == 1 and rows[0][1:] == ("1", "1"), "after unbind and connect the driver manages the "
                "board again", rows)
        status = board_status(shell)
        check_console_screen(c, machine, shell, work_dir, "reconnected", status)
        check_clean_board(c, board_status(shell), "after reconnects")

        shell.step("reconnect-all")
        check_reconnect_all(c, machine, shell, work_dir)

        shell.step("mappings")
        check_gopcheck_under_mappings(c, shell, ctrl)

        if PLATFORM[0] is not uefi_shell.X64:
            check_fault_runs(c, shell, ctrl)

        shell.step("unload")
        out = shell.run("unload -n " + driver)
        c.check("Success" in out, "unload of the bound driver succeeds", out)
        c.check(driver_rows(shell) == [], "the driver is gone after unload")
        status = board_status(shell)
        c.check(status["driver-bound"] == "0", "no driver holds the board after unload", status.get("driver-bound"))
        check_clean_board(c, status, "after unload")
        out = shell.run("VxBoardCtl set board=embedded regbar=16 fault=engine-slow:20000")
        c.check("vxboard set ok" in out, "an unbound board becomes an embedded board with a 16 MiB register BAR "
                "and engines 20 us slower per job", out)

        shell.step("reload")
        out = shell.run("load RuZovorOzu.efi")
        c.check(re.search(r"^Image '.*RuZovorOzu\.efi' loaded at [0-9A-F]+ - Success$", out, re.M) is not None,
                "load after unload succeeds", out)
        shell.run("connect -r", timeout=120)
        rows = driver_rows(shell)
        c.check(len(rows) == 1 and rows[0][1:] == ("1", "1"),
                "after load and connect -r the driver manages the board again", rows)
        status = board_status(shell)
        c.check((status["board"], status["regbar"], status["video-mib"], status["scanout"], status["faults"])
                == ("embedded", "16", "64", "800x600", "engine-slow:20000"),
                "the embedded board with 64 MiB video memory and slow engines scans out 800x600 again",
                (status.get("board"), status.get("regbar"), status.get("video-mib"), status.get("scanout"),
                 status.get("faults")))
        check_console_screen(c, machine, shell, work_dir, "reloaded", status)
        check_video_reserved(c, shell, status, "reconfigured")
        status = board_status(shell)
        c.check(number(status, "dma-transfers") > 0, "the console draws through DMA on the new board",
                status.get("dma-transfers"))
        check_clean_board(c, status, "at the end")

        shell.step("shutdown")
        shell.shutdown()
    return c


# ---- Driver#### boot and faults: the driver loaded by the boot manager ----------

# One bounded engine wait, in the board's PCI I/O calls: the wait reads the
# status 200000 times at most.
ENGINE_WAIT_CALLS = 200000
_STATUS_NAME = re.compile(r"EFI_[A-Z_]+")


def gopcheck_fault_verdict(c, out, name):
    """Under a board fault every check either passes or names a status other
    than success; none reports wrong pixels after a call that succeeded."""
    summary = _SUMMARY.search(out)
    fails = re.findall(r"^FAIL (\S+) (.*)$", out, re.M)
    c.check(summary is not None and int(summary.group(1)) + int(summary.group(2)) > 0,
            "%s: VxGopCheck ran to its summary" % name, out[-1500:])
    silent = [(check, text) for check, text in fails
              if "pixel (" in text or not any(s != "EFI_SUCCESS" for s in _STATUS_NAME.findall(text))]
    c.check(not silent, "%s: every failing check names a non-success status, none drew wrong pixels" % name,
            silent)
    return fails


def reboot(shell, marker):
    """Types reset and waits for the next boot's shell to echo marker."""
    mark = len(shell.text())
    shell.type("reset")
    shell.wait_for(r"Press ESC in \d+ seconds", shell.boot_timeout, mark)
    shell.type(" ")
    match = shell.wait_for(r"^" + re.escape(marker) + r"$", 60, mark)
    shell.wait_for(uefi_shell._PROMPT, 60, match.end())
    return shell.text()[mark:match.start()]


def check_slow_engines(c, shell, ctrl):
    shell.step("engine-slow")
    shell.run("disconnect " + ctrl)
    # A fault-free binding first: the DMA engine that never finished is
    # probed by its Start (the next Start keeps it presumed hung, and a
    # probe on engines slower than the wait would never come back).
    shell.run("VxBoardCtl set fault=none")
    shell.run("connect %s -r" % ctrl, timeout=120)
    shell.run("disconnect " + ctrl)
    out = shell.run("VxBoardCtl set fault=none,engine-slow:1500000000")
    c.check("vxboard set ok" in out, "the board takes engine-slow:1500000000", out)
    shell.run("connect %s -r" % ctrl, timeout=120)
    out = shell.run("VxGopCheck.efi", timeout=180)
    gopcheck_fault_verdict(c, out, "engine-slow")
    # Stopped before the board is asked: the console no longer draws
    # through the slow engines, and what they still hold has finished.
    shell.run("disconnect " + ctrl, timeout=120)
    shell.run("stall 2000000", timeout=60)
    status = board_status(shell)
    for counter in ("dma-faults", "unmapped-dma", "live-mappings", "live-common-buffers"):
        c.check(number(status, counter) == 0, "engine-slow: board reports %s 0" % counter, status.get(counter))


def check_fault_runs(c, shell, ctrl, slow_engines=False):
    """The bound driver facing a register window stuck open on a 16 MiB
    register BAR, then a DMA engine that never finishes, then engines slower
    than its waits (with slow_engines: a minute of QEMU time, so OVMF only),
    then the faults gone, then a board that leaves the bus part-way through
    VxGopCheck."""
    shell.step("readback-never")
    c.check("Success" in shell.run("disconnect " + ctrl), "disconnect %s" % ctrl)
    out = shell.run("VxBoardCtl set fault=readback-never regbar=16")
    c.check("vxboard set ok" in out, "the board takes readback-never on a 16 MiB register BAR", out)
    shell.run("connect %s -r" % ctrl, timeout=120)
    bound = driver_rows(shell)
    out = shell.run("VxGopCheck.efi", timeout=120)
    if bound and bound[0][1] == "1":
        gopcheck_fault_verdict(c, out, "readback-never")
    else:
        # The first mode set failed: Start refused the controller and left no GOP behind.
        c.check(re.search(r"^FAIL find-gop ", out, re.M) is not None and "PASS" not in out,
                "readback-never: the driver refused the controller and no GOP of it is left", out[-800:])
    shell.run("disconnect " + ctrl)
    out = shell.run("VxBoardCtl set fault=dma-never regbar=32")
    c.check("vxboard set ok" in out, "the board takes dma-never", out)

    shell.step("dma-never")
    shell.run("connect %s -r" % ctrl, timeout=120)
    rows = driver_rows(shell)
    c.check(len(rows) == 1 and rows[0][1:] == ("1", "1"),
            "dma-never: the driver binds (the mode set needs no DMA)", rows)
    before = board_status(shell)
    out = shell.run("VxGopCheck.efi", timeout=120)
    after = board_status(shell)
    fails = gopcheck_fault_verdict(c, out, "dma-never")
    c.check(any(check.startswith("blt-") for check, _ in fails),
            "dma-never: the checks that need DMA fail", fails)
    calls = number(after, "pcio-calls") - number(before, "pcio-calls")
    # The first DMA call's wait, and SetMode's attempt to bring the engine
    # back (one more wait for the late done bit, one for its probe).
    c.check(calls < 4 * ENGINE_WAIT_CALLS,
            "dma-never: the dead engine costs the first call's bounded wait and SetMode's two at most, "
            "not one per call",
            "%d PCI I/O calls during VxGopCheck" % calls)

    # Engines slower than the driver's wait: the calls that time out say so,
    # and what the engines finish later reaches no memory given back.
    if slow_engines:
        check_slow_engines(c, shell, ctrl)

    shell.step("recovered")
    if not slow_engines:
        shell.run("disconnect " + ctrl)
    c.check("vxboard set ok" in shell.run("VxBoardCtl set fault=none"), "the board drops its faults")
    shell.run("connect %s -r" % ctrl, timeout=120)
    out = shell.run("VxGopCheck.efi", timeout=120)
    summary = _SUMMARY.search(out)
    c.check(summary is not None and int(summary.group(2)) == 0 and int(summary.group(1)) > 0,
            "with the faults gone a fresh connect passes every check again", out[-1500:])
    status = board_status(shell)
    check_clean_board(c, status, "after the fault runs")

    shell.step("gone")
    # The board leaves the bus two thirds into the calls that a fault-free
    # connect and VxGopCheck make: past the connect and the console's first
    # frames, while VxGopCheck draws. Counted on a connect of their own: the
    # one above waited out the transfer that the dma-never binding left.
    shell.run("disconnect " + ctrl)
    shell.run("VxBoardCtl set fault=none")
    shell.run("connect %s -r" % ctrl, timeout=120)
    shell.run("VxGopCheck.efi", timeout=120)
    gone_after = number(board_status(shell), "pcio-calls") * 2 // 3
    gone = "gone-after:%d" % gone_after
    shell.run("disconnect " + ctrl)
    out = shell.run("VxBoardCtl set fault=none," + gone)
    c.check("vxboard set ok" in out, "the board takes " + gone, out)
    shell.run("connect %s -r" % ctrl, timeout=120)
    out = shell.run("VxGopCheck.efi", timeout=120)
    fails = gopcheck_fault_verdict(c, out, gone)
    # A check fails with EFI_DEVICE_ERROR, or, once the board is gone,
    # no VX5310 answers the GOP search any more.
    c.check(all("EFI_DEVICE_ERROR" in text or check == "find-gop" for check, text in fails),
            "%s: every failing check names EFI_DEVICE_ERROR" % gone, fails)
    c.check(number(board_status(shell), "pcio-calls") > gone_after,
            "%s: the board went away during the run" % gone)
    shell.run("disconnect " + ctrl)
    c.check("vxboard set ok" in shell.run("VxBoardCtl set fault=none"), "the board is back, reset")
    shell.run("connect %s -r" % ctrl, timeout=120)
    rows = driver_rows(shell)
    c.check(len(rows) == 1 and rows[0][1:] == ("1", "1"),
            "after the board came back the driver manages it again with one child", rows)


def run_driver_options(image_dir, work_dir):
    """The board and the driver as Driver#### load options: set with bcfg,
    loaded by the boot manager on the next boot of the same machine (the
    variable store is kept). The driver must end up with its child and GOP,
    then face a register window stuck open and a DMA engine that never
    finishes."""
    c = uefi_shell.Checks()
    images = [os.path.join(image_dir, path) for path in IMAGES.values()]
    startup = ["@echo -off", "fs0:", "echo VXT-READY"]
    with Machine(work_dir), \
            uefi_shell.UefiShell(work_dir, images, startup, budget=280, platform=PLATFORM[0]) as shell:
        shell.boot("VXT-READY")
        shell.step("driver-options")
        for slot, image, description in ((0, "VxEmuBoard.efi", "board"), (1, "RuZovorOzu.efi", "gop")):
            out = shell.run('bcfg driver add %d fs0:\\%s "%s"' % (slot, image, description))
            c.check("Add Driver%04d as %d" % (slot, slot) in out, "bcfg driver add %d fs0:\\%s" % (slot, image), out)
        reboot(shell, "VXT-READY")

        rows = driver_rows(shell)
        if not c.check(len(rows) == 1 and rows[0][1:] == ("1", "1"),
                       "after the Driver#### boot '%s' manages one device with one child" % DRIVER_NAME, rows):
            return c
        driver = rows[0][0]
        ctrl, _, child, child_text, dh_out = managed(shell, driver)
        c.check(child is not None and re.search(BOARD_PATH + "/" + re.escape(CHILD_ADR), child_text) is not None,
                "dh -d: the child is the board's path plus " + CHILD_ADR, dh_out)
        if ctrl is None or child is None:
            return c
        c.check(re.search(r"(?<![\w])GraphicsOutput(?![\w])", shell.run("dh " + child)) is not None,
                "dh %s: the child carries the GOP" % child)
        out = shell.run("VxGopCheck.efi", timeout=120)
        summary = _SUMMARY.search(out)
        c.check(summary is not None and int(summary.group(2)) == 0 and int(summary.group(1)) > 0,
                "VxGopCheck passes every check after the Driver#### boot", out[-1500:])

        check_fault_runs(c, shell, ctrl, slow_engines=PLATFORM[0] is uefi_shell.X64)
        shell.step("shutdown")
        shell.shutdown()
    return c


# ---- Failing PCI I/O calls: what only a PCI I/O of our own can do --------------

# Fault words that make a call of the board's PCI I/O fail; "connect" and
# "draw" place a failing call half way through a fault-free connect's calls,
# or two thirds into a connect and VxGopCheck.
PCI_IO_FAILURES = ["attr-enable", "bar-fail:0x1", "bar-fail:0x8", "map-fail", "pcio-fail:1", "connect", "draw"]


def check_pci_io_failures(c, shell, ctrl):
    """Each failing call either makes Start refuse the board, leaving no GOP
    behind, or fails the GOP calls that need it with a status; no check sees
    wrong pixels after a success, nothing stays mapped, and with the fault
    gone a fresh connect passes every check."""
    shell.run("disconnect " + ctrl)
    before = board_status(shell)
    shell.run("connect %s -r" % ctrl, timeout=120)
    connected = board_status(shell)
    ok, _, out = run_gopcheck(shell)
    checked = board_status(shell)
    connect_calls = number(connected, "pcio-calls") - number(before, "pcio-calls")
    all_calls = number(checked, "pcio-calls") - number(before, "pcio-calls")
    c.check(ok and connect_calls > 0, "fault-free: connect (%d PCI I/O calls) and VxGopCheck (%d) pass"
            % (connect_calls, all_calls - connect_calls), out[-1500:])
    for word in PCI_IO_FAILURES:
        if word == "connect":
            word = "pcio-fail:%d" % (connect_calls // 2)
        elif word == "draw":
            word = "pcio-fail:%d" % (connect_calls + (all_calls - connect_calls) * 2 // 3)
        shell.step(word)
        shell.run("disconnect " + ctrl)
        out = shell.run("VxBoardCtl set fault=none," + word)
        if not c.check("vxboard set ok" in out, "the unbound board takes " + word, out):
            continue
        shell.run("connect %s -r" % ctrl, timeout=120)
        rows = driver_rows(shell)
        out = shell.run("VxGopCheck.efi", timeout=120)
        if rows and rows[0][1:] == ("1", "1"):
            fails = gopcheck_fault_verdict(c, out, word)
            print("      %s: the driver bound; %d check(s) failed" % (word, len(fails)))
        else:
            c.check(rows and rows[0][1] == "-" and re.search(r"^FAIL find-gop ", out, re.M) is not None
                    and "PASS" not in out,
                    "%s: the driver refused the board and left no GOP behind" % word, (rows, out[-800:]))
        status = board_status(shell)
        if word.startswith("pcio-fail:"):
            c.check(number(status, "pcio-calls") >= int(word.split(":")[1]),
                    "%s: the failing call came (%s calls)" % (word, status.get("pcio-calls")))
        c.check(number(status, "live-mappings") == 0 and number(status, "dma-faults") == 0
                and number(status, "unmapped-dma") == 0,
                "%s: nothing stays mapped, no DMA reached unmapped memory" % word,
                {k: status.get(k) for k in ("live-mappings", "dma-faults", "unmapped-dma")})
        shell.run("disconnect " + ctrl)
        c.check("vxboard set ok" in shell.run("VxBoardCtl set fault=none"), "%s: the board drops it" % word)
        shell.run("connect %s -r" % ctrl, timeout=120)
        ok, passed, out = run_gopcheck(shell)
        c.check(ok, "%s: with the fault gone a fresh connect passes every check (%d)" % (word, passed),
                out[-1500:])
    check_clean_board(c, board_status(shell), "after the failing PCI I/O calls")


def run_pci_io_failures(image_dir, work_dir):
    c = uefi_shell.Checks()
    images = [os.path.join(image_dir, path) for path in IMAGES.values()]
    startup = ["@echo -off", "fs0:", "load VxEmuBoard.efi", "load RuZovorOzu.efi", "connect -r",
               "echo VXT-READY"]
    with Machine(work_dir), \
            uefi_shell.UefiShell(work_dir, images, startup, budget=280, platform=PLATFORM[0]) as shell:
        shell.boot("VXT-READY")
        rows = driver_rows(shell)
        if not c.check(len(rows) == 1 and rows[0][1:] == ("1", "1"),
                       "'%s' manages one device with one child" % DRIVER_NAME, rows):
            return c
        ctrl = managed(shell, rows[0][0])[0]
        if not c.check(ctrl is not None, "dh -d names the board's controller"):
            return c
        check_pci_io_failures(c, shell, ctrl)
        shell.step("shutdown")
        shell.shutdown()
    return c


CASES = {"console": run, "driver-options": run_driver_options, "pci-io-failures": run_pci_io_failures}


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    image_dir, work_dir = sys.argv[1], sys.argv[2]
    case = run
    for arg in sys.argv[3:]:
        if arg in CASES:
            case = CASES[arg]
            continue
        if arg in uefi_shell.PLATFORMS:
            PLATFORM[0] = uefi_shell.PLATFORMS[arg]
            continue
        if os.path.basename(arg) != "RuZovorOzu.efi":
            sys.exit("the driver image must be named RuZovorOzu.efi: the shell steps load it by that name")
        IMAGES["RuZovorOzu.efi"] = arg
        FAST_PROFILE[0] = os.path.dirname(os.path.normpath(arg)) == "fast"
    return uefi_shell.run_image_test(image_dir, IMAGES.values(), work_dir, lambda: case(image_dir, work_dir),
                                     PLATFORM[0])


if __name__ == "__main__":
    sys.exit(main())
