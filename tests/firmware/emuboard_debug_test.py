# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The debug image on the emulated board: its log goes to the serial port and
never through the GOP it produces, so the GOP check application, whose
screen is the firmware console drawn by that same GOP, finds no failure.

usage: emuboard_debug_test.py IMAGE_DIR WORK_DIR [x64|aa64]
IMAGE_DIR is a firmware build's efi/ folder (RuZovorOzuDebug.efi,
emuboard/VxEmuBoard.efi, gopcheck/VxGopCheck.efi), of the platform's
architecture: OVMF on q35 (x64, the default) or AAVMF on virt (aa64).
Exit status: 0 pass, 1 fail, 77 skipped (no QEMU or OVMF, not root, not CI).
"""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import emuboard_test  # noqa: E402
import uefi_shell  # noqa: E402

IMAGES = ("RuZovorOzuDebug.efi", os.path.join("emuboard", "VxEmuBoard.efi"),
          os.path.join("gopcheck", "VxGopCheck.efi"))
# Lines the driver logs while it loads and binds, at info and at error level.
LOG_LINES = (r"^vxefiEntry$", r"^In Driver, line \d+\. ")


def run(image_dir, work_dir, platform):
    c = uefi_shell.Checks()
    images = [os.path.join(image_dir, p) for p in IMAGES]
    startup = ["@echo -off", "fs0:", "load VxEmuBoard.efi", "load RuZovorOzuDebug.efi", "connect -r",
               "echo VXT-READY"]
    with emuboard_test.Machine(work_dir), uefi_shell.UefiShell(work_dir, images, startup, budget=200,
                                                                   platform=platform) as shell:
        console = shell.boot("VXT-READY")
        for pattern in LOG_LINES:
            c.check(re.search(pattern, console, re.M) is not None,
                    "the debug log line /%s/ is on the serial console" % pattern, console[-1500:])
        rows = emuboard_test.driver_rows(shell)
        c.check(len(rows) == 1 and rows[0][1:] == ("1", "1"), "the debug driver manages the board with one child",
                rows)
        shell.run("cls")
        out = shell.run("VxGopCheck.efi", timeout=120)
        summary = re.search(r"^VXGOPCHECK SUMMARY passed=(\d+) failed=(\d+)\s*$", out, re.M)
        fails = re.findall(r"^FAIL .*$", out, re.M)
        c.check(summary is not None and int(summary.group(1)) > 0 and summary.group(2) == "0" and not fails,
                "VxGopCheck finds no failure with the debug image", out)
        for pattern in (r"^vxefiVideoGraphicsOutputSetMode\.$", r"^VideoFill: Past screen \(X\)$"):
            c.check(re.search(pattern, out, re.M) is not None,
                    "the log line /%s/ of the check's calls is on the serial console" % pattern, out[-800:])
        shell.shutdown()
    return c


def main():
    if len(sys.argv) not in (3, 4) or sys.argv[3:] and sys.argv[3] not in uefi_shell.PLATFORMS:
        sys.exit(__doc__)
    image_dir, work_dir = sys.argv[1:3]
    platform = uefi_shell.PLATFORMS[sys.argv[3] if len(sys.argv) == 4 else "x64"]
    return uefi_shell.run_image_test(image_dir, IMAGES, work_dir, lambda: run(image_dir, work_dir, platform),
                                     platform)


if __name__ == "__main__":
    sys.exit(main())
