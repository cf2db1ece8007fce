#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""gdb on QEMU's gdb stub debugs the debug image with the symbol file that
ships beside it, as docs/integration.md ("Debugging with gdb") shows: the
image names its symbol file in its debug directory, the shell's load prints
where the firmware put it, gdb loads RuZovorOzuDebug.debug at that address,
and a breakpoint in the driver binding's Start is hit when the shell connects
the emulated board; the driver then goes on to manage the board. x64 (the
default) boots OVMF on q35 and uses gdb; aa64 boots AAVMF on virt and uses
gdb-multiarch.

usage: debugger_test.py IMAGE_DIR WORK_DIR [x64|aa64]
IMAGE_DIR is a firmware build's efi/ folder of that architecture
(RuZovorOzuDebug.efi and RuZovorOzuDebug.debug, emuboard/VxEmuBoard.efi).
Exit status: 0 pass, 1 fail, 77 skipped (no QEMU or OVMF, not root, not CI).
"""

import os
import re
import shutil
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import emuboard_test  # noqa: E402
import uefi_shell  # noqa: E402

IMAGES = ("RuZovorOzuDebug.efi", os.path.join("emuboard", "VxEmuBoard.efi"))
SYMBOLS = "RuZovorOzuDebug.debug"
# The driver binding's Start.
START = "vxefiVideoControllerDriverStart"
# The debugger of each platform: Debian's gdb debugs the host's architecture only.
GDB = {"x64": "gdb", "aa64": "gdb-multiarch"}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Gdb:
    """gdb in batch mode; its output collected as it comes."""

    def __init__(self, program, commands, log_path):
        args = [program, "-nx", "-batch"]
        for command in commands:
            args += ["-ex", command]
        self.log_path = log_path
        self._text = ""
        self._lock = threading.Lock()
        self._proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT, text=True)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        with open(self.log_path, "w") as log:
            for line in self._proc.stdout:
                log.write(line)
                log.flush()
                with self._lock:
                    self._text += line

    def text(self):
        with self._lock:
            return self._text

    def wait_for(self, pattern, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            match = re.search(pattern, self.text(), re.M)
            if match:
                return match
            if self._proc.poll() is not None:
                self._reader.join(5)
                match = re.search(pattern, self.text(), re.M)
                if match:
                    return match
                break
            time.sleep(0.1)
        raise uefi_shell.ShellError("gdb printed no %r; it printed:\n%s" % (pattern, self.text()[-2000:]))

    def close(self, timeout=30):
        try:
            self._proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self._proc.kill()
            self._proc.wait()
        self._reader.join(5)
        return self._proc.returncode


def run(image_dir, work_dir, platform):
    c = uefi_shell.Checks()
    images = [os.path.join(image_dir, p) for p in IMAGES]
    symbols = os.path.join(image_dir, SYMBOLS)
    header = subprocess.run(["llvm-readobj", "--file-headers", "--coff-debug-directory",
                             os.path.join(image_dir, IMAGES[0])], capture_output=True, text=True).stdout
    c.check(re.search(r"^\s*PDBFileName: %s\s*$" % re.escape(SYMBOLS), header, re.M) is not None,
            "the debug image names %s in its debug directory" % SYMBOLS, header[-800:])
    c.check(re.search(r"^\s*ImageBase: 0x0\s*$", header, re.M) is not None, "the debug image is linked at 0",
            header[:800])
    port = free_port()
    startup = ["@echo -off", "fs0:", "load VxEmuBoard.efi", "echo VXT-READY"]
    with emuboard_test.Machine(work_dir), uefi_shell.UefiShell(
            work_dir, images, startup, budget=200, platform=platform,
            extra_args=["-gdb", "tcp:127.0.0.1:%d" % port]) as shell:
        shell.boot("VXT-READY")
        # -nc: loaded, not connected yet (the shell's load connects by default).
        out = shell.run("load -nc RuZovorOzuDebug.efi")
        loaded = re.search(r"loaded at ([0-9A-Fa-f]+) - Success", out)
        if not c.check(loaded is not None, "the shell's load says where the debug image is", out):
            return c
        base = int(loaded.group(1), 16)
        # The commands of docs/integration.md, the printed address as the offset.
        gdb = Gdb(GDB[platform.name], ["target remote 127.0.0.1:%d" % port,
                   "add-symbol-file %s -o 0x%X" % (symbols, base),
                   "break %s" % START,
                   "continue",
                   "info line *$pc",
                   "detach"], os.path.join(work_dir, "gdb.log"))
        try:
            gdb.wait_for(r"^Breakpoint 1 at 0x[0-9a-f]+: file RuZovorOzu/vxefiDisplayDriver\.cpp", 60)
            # Typed while gdb holds the machine: the shell reads it once gdb continues.
            shell.type("connect -r")
            gdb.wait_for(r"^Breakpoint 1, %s \(This=" % START, 120)
            where = gdb.wait_for(r'^Line (\d+) of "RuZovorOzu/vxefiDisplayDriver\.cpp" .*<%s\(' % START, 30)
            c.check(True, "gdb stops at the breakpoint in Start, line %s of vxefiDisplayDriver.cpp"
                    % where.group(1))
            gdb.wait_for(r"Detaching from program|Inferior 1 .* detached", 30)
        finally:
            status = gdb.close()
        c.check(status == 0, "gdb ends cleanly (status %s)" % status, gdb.text()[-1500:])
        shell.wait_for(r"^Connect - Handle \[[0-9A-F]+\] Result Success\.", 120)
        shell.wait_for(uefi_shell._PROMPT, 120)
        rows = emuboard_test.driver_rows(shell)
        c.check(len(rows) == 1 and rows[0][1:] == ("1", "1"),
                "after the debugger detached the driver manages the board with one child", rows)
        listed = shell.run("drivers")
        c.check(re.search(r"^\s*[0-9A-F]+ 00000034 B - -\s+1\s+1 VXGPU Video Driver \(debug\)\s+\\RuZovorOzuDebug\.efi",
                          listed, re.M) is not None, "drivers lists it as VXGPU Video Driver (debug)", listed)
        shell.shutdown()
    return c


def main():
    if len(sys.argv) not in (3, 4) or (len(sys.argv) == 4 and sys.argv[3] not in uefi_shell.PLATFORMS):
        sys.exit(__doc__)
    image_dir, work_dir = sys.argv[1:3]
    platform = uefi_shell.PLATFORMS[sys.argv[3] if len(sys.argv) == 4 else "x64"]
    program = GDB[platform.name]
    if shutil.which(program) is None:
        print("FAIL: %s is missing: install it with apt-get install -y %s" % (program, program))
        return 1
    return uefi_shell.run_image_test(image_dir, IMAGES + (SYMBOLS,), work_dir,
                                     lambda: run(image_dir, work_dir, platform), platform)


if __name__ == "__main__":
    sys.exit(main())
