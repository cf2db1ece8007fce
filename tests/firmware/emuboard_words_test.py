# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Errors in words on the emulated board: one boot of OVMF with VxEmuBoard.efi
and the release driver, and for each fault word the board takes, the board
set to it, then VxGopCalls connect, draw and disconnect. Every call that
fails is followed by its sentence: the step, its status by name, and the
board's reading, which names the fault word with what it does to the chip.
The words that must break something (a PHY that never locks, a hung engine,
a refused attribute change, BAR or mapping, a gone card) do; the ones the
driver rides out (slow engines, late PHYs, bounce buffers, short maps,
mappings out of the engine's reach, one failed PCI I/O call) leave every
call EFI_SUCCESS. Under dma-never VxGopCheck runs as well: each
failing check names its call and the status, the first also the fault
(the others: "as above"). Last, VxBoardCtl
refuses to set the board while the driver holds it, and says why.

usage: emuboard_words_test.py IMAGE_DIR WORK_DIR
IMAGE_DIR is a firmware build's efi/ folder (RuZovorOzu.efi,
emuboard/VxEmuBoard.efi, emuboard/VxBoardCtl.efi, emuboard/VxGopCalls.efi,
gopcheck/VxGopCheck.efi).
Exit status: 0 pass, 1 fail, 77 skipped (no QEMU or OVMF, not root, not CI).
"""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import uefi_shell  # noqa: E402

IMAGES = ("RuZovorOzu.efi", os.path.join("emuboard", "VxEmuBoard.efi"),
          os.path.join("emuboard", "VxBoardCtl.efi"), os.path.join("emuboard", "VxGopCalls.efi"),
          os.path.join("gopcheck", "VxGopCheck.efi"))

# The board's settings, whether some call must fail, and the reading's
# clause for the fault word (what the board was set to do).
CASES = (
    ("fault=phy-never", True, "phy-never: no HDMI PHY ever locks; HDMI port 0 sends nothing: "),
    ("fault=phy-from:3", True, "phy-from:3: an HDMI PHY locks only from attempt 3 on; HDMI port 0 sends nothing: "),
    ("fault=phy-from:2", False, None),
    ("fault=phy-settle:1000", False, None),
    ("fault=readback-never regbar=16", True, "readback-never: the inbound window's register never reads back"),
    ("fault=dma-never regbar=32", True, "dma-never: the DMA engine never reports a transfer done"),
    ("fault=draw-never", True, "draw-never: the drawing engine never leaves busy"),
    ("fault=draw-busy:3", False, None),
    ("fault=engine-slow:1000", False, None),
    # One failed call: the driver tries it once more.
    ("fault=pcio-fail:40", False, None),
    ("fault=attr-enable", True, "attr-enable: the platform refuses to enable the device's decoding"),
    ("fault=bar-fail:1", True, "bar-fail:1: the platform refuses the BAR descriptors of mask 0x1"),
    ("fault=map-fail", True, "map-fail: the platform refuses every DMA mapping"),
    ("fault=map-offset:0x100000000", False, None),
    ("fault=bounce", False, None),
    ("fault=map-window", False, None),
    ("fault=map-short:4096", False, None),
    ("fault=gone", True, "gone: the card has left the bus"),
    # Gone after the tool's own search for the card: the driver finds a card that reads all ones.
    ("fault=gone-after:1", True, "gone-after:1: the card leaves the bus after 1 PCI I/O call; the card was gone: "),
)
_CALL = re.compile(r"^vxgopcalls (\S+) (\S+)$", re.M)
_SENTENCE = re.compile(r"^vxgopcalls: (.+?) failed: (EFI_[A-Z_]+)\. (.*)$", re.M)


def settings_of(case):
    """The settings of a case, every other fault cleared first."""
    return re.sub(r"fault=", "fault=none,", case, count=1)


def check_case(c, shell, settings, must_fail, clause):
    out = shell.run("VxBoardCtl set " + settings_of(settings))
    if not c.check("vxboard set ok" in out, "%s: the board takes it" % settings, out):
        return
    text = "\n".join(shell.run("VxGopCalls " + verb, timeout=120) for verb in ("connect", "draw", "disconnect"))
    calls = _CALL.findall(text)
    failed = [(call, status) for call, status in calls if status != "EFI_SUCCESS"]
    sentences = _SENTENCE.findall(text)
    lost = "no VX5310 controller" in text
    if not must_fail:
        c.check(calls and not failed and not sentences and not lost,
                "%s: the driver rides it out: every call EFI_SUCCESS, no failure sentence" % settings, text)
        return
    c.check(failed or lost, "%s: a call fails" % settings, text)
    # One sentence per failed call (and one for each search that found nothing).
    c.check(len(sentences) == len(failed) + text.count("vxgopcalls no "),
            "%s: each failed call is followed by its sentence" % settings, text)
    for call, status in failed:
        c.check(any(s == status and (call in step or call.capitalize() in step) for step, s, _ in sentences),
                "%s: %s's sentence names the step and %s" % (settings, call, status), sentences)
    c.check(all(clause in reason for _, _, reason in sentences),
            "%s: every sentence reads the board: '%s'" % (settings, clause), sentences)


def check_gopcheck(c, shell):
    """VxGopCheck on a bound driver with a DMA engine that never finishes."""
    out = shell.run("VxBoardCtl set fault=none,dma-never")
    c.check("vxboard set ok" in out, "the board takes dma-never", out)
    shell.run("VxGopCalls connect", timeout=120)
    out = shell.run("VxGopCheck.efi", timeout=120)
    fails = re.findall(r"^FAIL (\S+) (.*)$", out, re.M)
    c.check(any(name == "blt-buffer-to-video-delta-0" for name, _ in fails),
            "dma-never: VxGopCheck's transfers fail", out[-1500:])
    # The first failure reads the board; the next ones, with the same reading, say "as above".
    for i, (name, text) in enumerate(fails):
        board = (r"dma-never: the DMA engine never reports a transfer done\.$" if i == 0
                 else r"as above\.$")
        c.check(re.search(r"^Blt\(EfiBlt\w+, .*\) returned EFI_DEVICE_ERROR\. The emulated board: " + board, text)
                is not None, "dma-never: %s names the call, EFI_DEVICE_ERROR and %s" % (
                    name, "the fault" if i == 0 else "the reading above"), text)
    # The driver holds the board: set is refused, with the way out.
    out = shell.run("VxBoardCtl set fault=none")
    c.check("vxboard error driver-bound" in out and "VxBoardCtl unbind" in out,
            "a bound board refuses set and says what to run first", out)
    out = shell.run("VxBoardCtl unbind", timeout=120)
    c.check("vxboard unbind ok" in out, "VxBoardCtl unbind lets the driver go", out)


def run(work_dir, image_dir):
    c = uefi_shell.Checks()
    images = [os.path.join(image_dir, p) for p in IMAGES]
    startup = ["@echo -off", "fs0:", "load VxEmuBoard.efi", "load -nc RuZovorOzu.efi", "echo VXW-READY"]
    with uefi_shell.UefiShell(work_dir, images, startup, budget=280) as shell:
        shell.boot("VXW-READY")
        for settings, must_fail, clause in CASES:
            shell.step(settings)
            check_case(c, shell, settings, must_fail, clause)
        shell.step("gopcheck")
        check_gopcheck(c, shell)
        shell.shutdown()
    return c


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    image_dir, work_dir = sys.argv[1:]
    return uefi_shell.run_image_test(image_dir, IMAGES, work_dir, lambda: run(work_dir, image_dir))


if __name__ == "__main__":
    sys.exit(main())
