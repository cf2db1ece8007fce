# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Boots Debian's OVMF in QEMU with a FAT directory drive and drives the UEFI
shell over the serial console.

A command's output is what the console shows between the typed line and the
next prompt; steps are marked on the console with echo. Each wait is
bounded; on any failure QEMU is killed and the whole console log stays on
disk.
"""

import ctypes
import os
import re
import signal
import shutil
import subprocess
import sys
import threading
import time

OVMF_DIR = "/usr/share/OVMF"
OVMF_CODE = os.path.join(OVMF_DIR, "OVMF_CODE_4M.fd")
OVMF_VARS = os.path.join(OVMF_DIR, "OVMF_VARS_4M.fd")
QEMU = "qemu-system-x86_64"
INSTALL_LINE = "apt-get install -y qemu-system-x86 ovmf"

# Control sequences the shell and the terminal driver emit: CSI (including
# the private "ESC [ = 3 h" mode set) and two-character escapes.
_ESCAPES = re.compile(rb"\x1b\[[0-9;=?]*[ -/]*[@-~]|\x1b[@-Z\\-_]")


class Platform:
    """A QEMU machine and the firmware it boots."""

    def __init__(self, qemu, code, vars_template, machine, fat_drive, install_line, name="x64",
                 display=("-vga", "std"), preset="firmware"):
        self.name = name
        self.display = list(display)  # QEMU arguments of a display the firmware drives with a GOP of its own
        self.preset = preset  # the CMake preset whose images run on this platform
        self.qemu = qemu
        self.code = code
        self.vars_template = vars_template
        self.machine = machine
        self.fat_drive = fat_drive
        self.install_line = install_line


X64 = Platform(QEMU, OVMF_CODE, OVMF_VARS, ["-machine", "q35"],
               lambda d: ["-drive", "format=raw,file=fat:rw:" + d], INSTALL_LINE,
               "x64", ["-vga", "std"], "firmware")
# The virt board has no IDE/AHCI: the FAT directory is a virtio disk; nor a
# VGA: its display is ramfb, which AAVMF drives with a GOP of its own.
AA64 = Platform("qemu-system-aarch64", "/usr/share/AAVMF/AAVMF_CODE.fd", "/usr/share/AAVMF/AAVMF_VARS.fd",
                ["-machine", "virt", "-cpu", "cortex-a57"],
                lambda d: ["-drive", "if=none,id=fat,format=raw,file=fat:rw:" + d,
                           "-device", "virtio-blk-pci,drive=fat"],
                "apt-get install -y qemu-system-arm qemu-efi-aarch64",
                "aa64", ["-device", "ramfb"], "firmware-aa64")
PLATFORMS = {p.name: p for p in (X64, AA64)}


# Where Debian's packages put QEMU, for telling "not installed" from "not on PATH".
QEMU_FOLDERS = ("/usr/bin", "/usr/local/bin")


def qemu_off_path(platform=X64):
    """The path of an installed QEMU that PATH does not reach, or None."""
    if shutil.which(platform.qemu) is not None:
        return None
    for folder in QEMU_FOLDERS:
        path = os.path.join(folder, platform.qemu)
        if os.access(path, os.X_OK):
            return path
    return None


def missing_platform(platform=X64):
    """What of QEMU and the firmware is absent, as a list of names."""
    missing = []
    if shutil.which(platform.qemu) is None:
        missing.append(platform.qemu)
    for path in (platform.code, platform.vars_template):
        if not os.path.exists(path):
            missing.append(path)
    return missing


def qemu_command(fat_dir, vars_file, serial, platform=X64, extra_args=()):
    """QEMU command line: TCG, no network, no display device, the firmware
    as two pflash drives and fat_dir as a FAT hard disk."""
    return [platform.qemu] + platform.machine + [
        "-accel", "tcg",
        "-m", "256",
        "-nodefaults",
        "-no-user-config",
        "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + platform.code,
        "-drive", "if=pflash,format=raw,unit=1,file=" + vars_file,
    ] + platform.fat_drive(fat_dir) + ["-net", "none"] + list(extra_args) + serial


def prepare_fat(fat_dir, images, startup_lines):
    """Fills fat_dir with the images and a startup.nsh of startup_lines."""
    if os.path.isdir(fat_dir):
        shutil.rmtree(fat_dir)
    os.makedirs(fat_dir)
    for image in images:
        shutil.copy(image, fat_dir)
    with open(os.path.join(fat_dir, "startup.nsh"), "w", newline="") as f:
        f.write("".join(line + "\r\n" for line in startup_lines))


# The shell prompt, such as "FS0:\\> ", alone at the end of the console.
_PROMPT = r"^(?:Shell|[A-Za-z0-9]+:\\[^\n>]*)> ?$"


class ShellError(Exception):
    pass


class BootHang(ShellError):
    """The firmware, still running, never offered its shell: QEMU's AArch64
    emulation on a loaded machine now and then stops in the firmware's own
    start-up, before the shell and its startup.nsh run."""


def _die_with_parent():
    # QEMU must not outlive the harness, whatever kills the harness.
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def clean_log(path):
    """A console log as text, without control sequences."""
    with open(path, "rb") as f:
        return _ESCAPES.sub(b"", f.read()).replace(b"\r", b"").decode("latin-1")


class UefiShell:
    """One QEMU boot into the UEFI shell. Use as a context manager."""

    def __init__(self, work_dir, images, startup_lines, boot_timeout=120.0, budget=240.0,
                 platform=X64, extra_args=()):
        self.work_dir = work_dir
        self.log_path = os.path.join(work_dir, "console.log")
        fat_dir = os.path.join(work_dir, "fat")
        prepare_fat(fat_dir, images, startup_lines)
        vars_file = os.path.join(work_dir, os.path.basename(platform.vars_template))
        shutil.copy(platform.vars_template, vars_file)
        self._text = ""
        self._lock = threading.Lock()
        self.boot_timeout = boot_timeout
        cmd = qemu_command(fat_dir, vars_file, ["-display", "none", "-monitor", "none", "-serial", "stdio"],
                           platform, extra_args)
        self._log = open(self.log_path, "wb")
        self._proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT, preexec_fn=_die_with_parent)
        # Last resort against a hang that no single bounded wait catches.
        self._watchdog = threading.Timer(budget, self._proc.kill)
        self._watchdog.daemon = True
        self._watchdog.start()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _read(self):
        pending = b""
        while True:
            chunk = self._proc.stdout.read1(4096)
            if not chunk:
                return
            self._log.write(chunk)
            self._log.flush()
            data = pending + chunk
            # An escape sequence may be split across chunks: hold back its start.
            cut = data.rfind(b"\x1b")
            if cut != -1 and len(data) - cut < 16:
                data, pending = data[:cut], data[cut:]
            else:
                pending = b""
            clean = _ESCAPES.sub(b"", data).replace(b"\r", b"").decode("latin-1")
            with self._lock:
                self._text += clean

    def text(self):
        """The console so far, without control sequences or carriage returns."""
        with self._lock:
            return self._text

    def wait_for(self, pattern, timeout, start=0):
        """Waits until regex pattern appears in the console after offset
        start; returns the match. Raises ShellError on timeout or exit."""
        regex = re.compile(pattern, re.M)
        deadline = time.monotonic() + timeout
        while True:
            match = regex.search(self.text(), start)
            if match:
                return match
            if self._proc.poll() is not None:
                raise ShellError("QEMU exited (status %s) before %r appeared" % (self._proc.returncode, pattern))
            if time.monotonic() > deadline:
                raise ShellError("no %r within %.0f s; console ends with:\n%s"
                                 % (pattern, timeout, self.text()[-600:]))
            time.sleep(0.1)

    def type(self, line):
        self._proc.stdin.write(line.encode("ascii") + b"\r")
        self._proc.stdin.flush()

    def boot(self, ready_marker):
        """Waits for the shell, skips the startup.nsh countdown and waits for
        ready_marker, the last line startup.nsh echoes. Returns the console
        text up to the marker."""
        try:
            self.wait_for(r"Press ESC in \d+ seconds", self.boot_timeout)
        except ShellError as e:
            if self._proc.poll() is None:
                raise BootHang(str(e))
            raise
        self.type(" ")
        match = self.wait_for(r"^" + re.escape(ready_marker) + r"$", 60)
        self.wait_for(_PROMPT, 60, match.end())
        return self.text()[:match.start()]

    def run(self, command, timeout=60):
        """Types command at the prompt and returns what it printed, up to the
        next prompt."""
        text = self.text()
        start = text.rfind("\n") + 1  # the line holding the prompt
        self.type(command)
        echo = self.wait_for(r"^.*" + re.escape(command) + r"[ ]*$", timeout, start)
        prompt = self.wait_for(_PROMPT, timeout, echo.end())
        return self.text()[echo.end():prompt.start()].strip("\n")

    def step(self, name):
        """Marks a step on the console."""
        marker = "VXT-STEP " + name
        out = self.run("echo " + marker)
        if out.strip() != marker:
            raise ShellError("step marker %r came back as %r" % (marker, out))

    def shutdown(self, timeout=30):
        """Types reset -s and waits for QEMU to exit."""
        self.type("reset -s")
        try:
            self._proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise ShellError("QEMU still running %d s after reset -s" % timeout)

    def close(self):
        self._watchdog.cancel()
        if self._proc.poll() is None:
            self._proc.kill()
        self._proc.wait()
        self._reader.join(5)
        self._log.close()


def interactive(images, work_dir):
    """Boots with the images on FS0: and startup.nsh loading the first one,
    and hands the terminal to the user (Ctrl-A X quits QEMU)."""
    fat_dir = os.path.join(work_dir, "fat")
    names = [os.path.basename(i) for i in images]
    prepare_fat(fat_dir, images, ["fs0:", "load " + names[0], "drivers"])
    vars_file = os.path.join(work_dir, "OVMF_VARS_4M.fd")
    shutil.copy(OVMF_VARS, vars_file)
    cmd = qemu_command(fat_dir, vars_file, ["-nographic", "-serial", "mon:stdio"])
    os.execvp(cmd[0], cmd)


# ---- Shared by the firmware tests -------------------------------------------

SKIP = 77  # CTest's SKIP_RETURN_CODE for these tests


class Checks:
    """Named checks; a failing one prints its detail and is remembered."""

    def __init__(self):
        self.failures = []

    def check(self, ok, what, detail=""):
        print("%s: %s" % ("ok  " if ok else "FAIL", what))
        if not ok:
            self.failures.append(what)
            if detail:
                print("      " + str(detail).replace("\n", "\n      "))
        return ok


def report_log(work_dir):
    """Prints the tail of a run's console log, for a failing test."""
    path = os.path.join(work_dir, "console.log")
    print("console log: %s" % path)
    if os.path.exists(path):
        print("----- console (last 6000 characters) -----")
        print(clean_log(path)[-6000:])
        print("----- end of console -----")


def platform_status(platform=X64):
    """None when QEMU and the firmware are there; otherwise the exit code:
    SKIP for a user who cannot install them outside CI, a failure elsewhere."""
    missing = missing_platform(platform)
    if not missing:
        return None
    off_path = qemu_off_path(platform)
    if off_path is not None:
        print("%s is installed (%s) but not on PATH (%s): add %s to PATH"
              % (platform.qemu, off_path, os.environ.get("PATH", ""), os.path.dirname(off_path)))
        missing = [m for m in missing if m != platform.qemu]
    if missing:
        print("firmware platform missing: %s" % ", ".join(missing))
        print("install it with: %s" % platform.install_line)
    if os.geteuid() != 0 and not os.environ.get("CI") and not os.environ.get("VX_REQUIRE_FIRMWARE_TESTS"):
        print("SKIPPED: the firmware tests did not run")
        return SKIP
    return 1


def run_checks(run, log_dir):
    """Runs run() (which returns Checks); a shell error or a failed check
    fails the test with the console log attached. A firmware that hangs
    before its shell gets one more boot; its console stays as
    console-hung.log."""
    for attempt in (1, 2):
        try:
            checks = run()
            break
        except BootHang as e:
            if attempt == 2:
                print("FAIL: the firmware hung before its shell twice: %s" % e)
                report_log(log_dir)
                return 1
            hung = os.path.join(log_dir, "console-hung.log")
            os.replace(os.path.join(log_dir, "console.log"), hung)
            print("NOTE: the firmware hung before its shell (console: %s); booting once more" % hung)
        except ShellError as e:
            print("FAIL: %s" % e)
            report_log(log_dir)
            return 1
    if checks.failures:
        print("%d check(s) failed" % len(checks.failures))
        report_log(log_dir)
        return 1
    return 0


BOARD_PCI_IDS = (0xF0C5, 0x5310)  # the emulated board's vendor and device ID


def foreign_pci_ids(image_dir):
    """A message when the images of IMAGE_DIR (a firmware build's efi/ folder)
    were built to bind to other PCI IDs than the emulated board's, else None."""
    cache = os.path.join(image_dir, os.pardir, "CMakeCache.txt")
    ids = {}
    try:
        for line in open(cache):
            m = re.match(r"^VX_SUPPORTED_(VENDOR|DEVICE)_ID:\w+=(\S+)\s*$", line)
            if m:
                ids[m.group(1)] = int(m.group(2), 0)
    except (OSError, ValueError):
        return None
    built = (ids.get("VENDOR", BOARD_PCI_IDS[0]), ids.get("DEVICE", BOARD_PCI_IDS[1]))
    if built == BOARD_PCI_IDS:
        return None
    folder = os.path.normpath(os.path.join(image_dir, os.pardir))
    return ("the driver in %s was built for PCI IDs 0x%04X:0x%04X (VX_SUPPORTED_VENDOR_ID, VX_SUPPORTED_DEVICE_ID), "
            "the emulated board is 0x%04X:0x%04X, so the driver would bind to nothing: build images for other "
            "IDs into a folder of their own (cmake --preset firmware -B build/firmware-ids -D...) and configure "
            "this one back (cmake --preset firmware -B %s -DVX_SUPPORTED_VENDOR_ID=0x%04X "
            "-DVX_SUPPORTED_DEVICE_ID=0x%04X)" % ((folder,) + built + BOARD_PCI_IDS + (folder,) + BOARD_PCI_IDS))


def run_image_test(image_dir, images, work_dir, run, platform=X64):
    """The frame of a firmware test over images of a build folder: the
    platform's status, every image present and built for the emulated board's
    PCI IDs, then run_checks(run) in work_dir,
    with the time it took."""
    status = platform_status(platform)
    if status is not None:
        return status
    absent = [p for p in images if not os.path.exists(os.path.join(image_dir, p))]
    if absent:
        print("missing in %s: %s; build the %s preset first (cmake --preset %s && cmake --build --preset %s)"
              % (image_dir, ", ".join(absent), platform.preset, platform.preset, platform.preset))
        return 1
    foreign = foreign_pci_ids(image_dir)
    if foreign:
        print("FAIL: " + foreign)
        return 1
    os.makedirs(work_dir, exist_ok=True)
    started = time.monotonic()
    status = run_checks(run, work_dir)
    print("took %.0f s" % (time.monotonic() - started))
    return status


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: uefi_shell.py WORK_DIR IMAGE...  (boots to an interactive shell)")
    missing = missing_platform()
    if missing:
        sys.exit("missing %s; install with: %s" % (", ".join(missing), INSTALL_LINE))
    os.makedirs(sys.argv[1], exist_ok=True)
    interactive(sys.argv[2:], sys.argv[1])
