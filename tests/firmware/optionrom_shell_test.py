# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The driver from a card's option ROM, and the AArch64 image, in real
firmware: QEMU's pci-testdev (1b36:0005) carries ROMs that vxoptionrom builds
for it, and the PCI bus driver starts their images at boot, without `load`.

usage: optionrom_shell_test.py x64|aa64 VXOPTIONROM X64_IMAGE_DIR AA64_IMAGE_DIR WORK_DIR

Two cards in each boot: card X holds the x64 image alone, uncompressed;
card M holds the AArch64 image, then the x64 one, both EFI-compressed.
x64 (OVMF):   drivers lists the image of card X and the second image of card M.
aa64 (AAVMF): drivers lists only the first image of card M.
Then, with the emulated board loaded from FS0 and connect -r, each image the
firmware started from a ROM binds the board and passes VxGopCheck in turn
(on x64 the one that bound first is unloaded to let the other bind). On
aa64 the AArch64 image from FS0 is then loaded, listed and unloaded; the
debug image prints its log on load and asserts nothing through connect -r.
X64_IMAGE_DIR and AA64_IMAGE_DIR are the efi/ folders of the firmware and
firmware-aa64 builds (the driver, emuboard/VxEmuBoard.efi, gopcheck/VxGopCheck.efi).
Exit status: 0 pass, 1 fail, 77 skipped (no QEMU or firmware, not root, not CI).
"""

import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import shell_test  # noqa: E402
import uefi_shell  # noqa: E402

TESTDEV_VENDOR, TESTDEV_DEVICE = "0x1b36", "0x0005"
IMAGE = "RuZovorOzu.efi"
DEBUG = "RuZovorOzuDebug.efi"
BOARD = os.path.join("emuboard", "VxEmuBoard.efi")
GOPCHECK = os.path.join("gopcheck", "VxGopCheck.efi")
_SUMMARY = re.compile(r"^VXGOPCHECK SUMMARY passed=(\d+) failed=(\d+)\s*$", re.M)


def rows(drivers_output):
    """This driver's `drivers` rows as dicts of handle, version, devices and image."""
    found = []
    for line in drivers_output.split("\n"):
        m = shell_test._DRIVER_ROW.match(line)
        if m and m.group(8).startswith(shell_test.DRIVER_NAME):
            found.append({"handle": m.group(1), "version": m.group(2), "devices": m.group(6),
                          "children": m.group(7), "image": m.group(8).split()[-1]})
    return found


def build_rom(tool, images, path, compress, c):
    cmd = [tool, "--vendor", TESTDEV_VENDOR, "--device", TESTDEV_DEVICE, "-o", path] + images
    if compress:
        cmd.append("--compress")
    built = subprocess.run(cmd, capture_output=True, text=True)
    dump = subprocess.run([tool, "dump", path], capture_output=True, text=True)
    ok = c.check(built.returncode == 0 and dump.returncode == 0 and "no problems found" in dump.stdout,
                 "vxoptionrom builds %s and its dump finds no problem" % os.path.basename(path),
                 built.stderr + dump.stdout + dump.stderr)
    if not ok:
        return None
    starts = [int(m, 16) for m in re.findall(r"^image \d+ at offset (0x[0-9A-F]+)$", dump.stdout, re.M)]
    blocks = [int(m) for m in re.findall(r"^  image length: (\d+) x 512 bytes$", dump.stdout, re.M)]
    # The PCI bus driver names an image by its byte range in the ROM.
    return ["Offset(0x%X,0x%X)" % (s, s + 512 * n - 1) for s, n in zip(starts, blocks)]


def check_rom_images_draw(c, shell, want):
    """The emulated board loaded and connected: each ROM image of want in
    turn manages it with one child and passes VxGopCheck; all but the last
    are unloaded for the next to bind."""
    shell.step("rom-images-draw")
    shell.run("fs0:")
    out = shell.run("load VxEmuBoard.efi")
    if not c.check("Success" in out, "load VxEmuBoard.efi", out):
        return
    shell.run("connect -r", timeout=120)
    drawn = []
    for turn in range(len(want)):
        listed = rows(shell.run("drivers"))
        bound = [r for r in listed if r["devices"] != "-"]
        if not c.check(len(bound) == 1 and (bound[0]["devices"], bound[0]["children"]) == ("1", "1")
                       and bound[0]["image"] in want and bound[0]["image"] not in drawn,
                       "after connect -r one ROM image not seen before (of %s) manages the board with one child"
                       % ", ".join(want), "rows: %r" % listed):
            return
        image = bound[0]["image"]
        shell.run("cls")
        out = shell.run("VxGopCheck.efi", timeout=120)
        summary = _SUMMARY.search(out)
        c.check(summary is not None and int(summary.group(1)) > 0 and summary.group(2) == "0"
                and not re.search(r"^FAIL ", out, re.M),
                "the driver from the ROM at %s passes VxGopCheck" % image, out[-1500:])
        drawn.append(image)
        if turn + 1 < len(want):
            out = shell.run("unload -n " + bound[0]["handle"])
            c.check("Success" in out, "unload -n %s (the ROM image at %s) succeeds" % (bound[0]["handle"], image),
                    out)
            shell.run("connect -r", timeout=120)
    c.check(sorted(drawn) == sorted(want), "every ROM image drew", drawn)


def run(arch, tool, x64_dir, aa64_dir, work_dir):
    c = uefi_shell.Checks()
    x64_image, aa64_image = os.path.join(x64_dir, IMAGE), os.path.join(aa64_dir, IMAGE)
    card_x = build_rom(tool, [x64_image], os.path.join(work_dir, "card-x.rom"), False, c)
    card_m = build_rom(tool, [aa64_image, x64_image], os.path.join(work_dir, "card-m.rom"), True, c)
    if not card_x or not card_m:
        return c
    cards = ["-device", "pci-testdev,romfile=" + os.path.join(work_dir, "card-x.rom"),
             "-device", "pci-testdev,romfile=" + os.path.join(work_dir, "card-m.rom")]
    platform = uefi_shell.X64 if arch == "x64" else uefi_shell.AA64
    startup = ["@echo -off", "echo VXT-STEP drivers-at-boot", "drivers", "echo VXT-READY"]
    arch_dir = aa64_dir if arch == "aa64" else x64_dir
    images = [os.path.join(arch_dir, BOARD), os.path.join(arch_dir, GOPCHECK)]
    if arch == "aa64":
        images += [aa64_image, os.path.join(aa64_dir, DEBUG)]
    with uefi_shell.UefiShell(os.path.join(work_dir, arch), images, startup, platform=platform,
                              extra_args=cards) as shell:
        console = shell.boot("VXT-READY")
        at_boot = rows(console.split("VXT-STEP drivers-at-boot\n", 1)[-1])
        want = [card_x[0], card_m[1]] if arch == "x64" else [card_m[0]]
        c.check(sorted(r["image"] for r in at_boot) == sorted(want),
                "at boot, without load, drivers lists the driver from exactly %s" % ", ".join(want),
                "rows: %r" % at_boot)
        c.check(all(r["version"] == "00000034" and r["devices"] == "-" for r in at_boot),
                "each ROM image reports version 00000034 and manages no device (no VX5310 here)",
                "rows: %r" % at_boot)
        check_rom_images_draw(c, shell, want)

        if arch == "aa64":
            shell.step("load")
            out = shell.run("load " + IMAGE)
            c.check(shell_test.loaded_only(out, IMAGE), "load of the AArch64 image succeeds, silently", out)
            shell.step("drivers-after-load")
            loaded = [r for r in rows(shell.run("drivers")) if r["image"].endswith("\\" + IMAGE)]
            if c.check(len(loaded) == 1 and loaded[0]["version"] == "00000034",
                       "drivers lists the loaded AArch64 image, version 00000034", "rows: %r" % loaded):
                shell.step("unload")
                out = shell.run("unload -n " + loaded[0]["handle"])
                c.check("Success" in out and "rror" not in out and "nsupported" not in out,
                        "unload -n %s succeeds" % loaded[0]["handle"], out)
                shell.step("drivers-after-unload")
                left = rows(shell.run("drivers"))
                c.check([r["image"] for r in left] == [card_m[0]],
                        "after unload only the ROM's image is listed", "rows: %r" % left)
            shell.step("load-debug")
            debug_out = shell.run("load " + DEBUG)
            lines = [l.strip() for l in debug_out.split("\n") if l.strip()]
            c.check("vxefiEntry" in lines, "the AArch64 debug image prints its entry line", debug_out)
            shell.step("connect-debug")
            connect_out = shell.run("connect -r", timeout=120)
            c.check("ASSERT" not in debug_out + connect_out, "the AArch64 debug image asserts nothing on load "
                    "and connect", debug_out + connect_out)
            shell.step("drivers-after-connect")
            after = rows(shell.run("drivers"))
            c.check(sorted((r["image"], r["devices"]) for r in after
                           if not r["image"].endswith("\\" + DEBUG)) == [(card_m[0], "1")]
                    and len(after) == 2,
                    "after connect -r both images are listed, the ROM's still managing the board",
                    "rows: %r" % after)
        shell.step("shutdown")
        shell.shutdown()
    return c


def main():
    if len(sys.argv) != 6 or sys.argv[1] not in ("x64", "aa64"):
        sys.exit(__doc__)
    arch, tool, x64_dir, aa64_dir, work_dir = sys.argv[1:]
    platform = uefi_shell.X64 if arch == "x64" else uefi_shell.AA64
    status = uefi_shell.platform_status(platform)
    if status is not None:
        return status
    needed = [(x64_dir, IMAGE, "firmware"), (aa64_dir, IMAGE, "firmware-aa64")]
    needed += [(x64_dir if arch == "x64" else aa64_dir, image, platform.preset) for image in (BOARD, GOPCHECK)]
    for d, image, preset in needed:
        if not os.path.exists(os.path.join(d, image)):
            print("no %s in %s: build the %s preset first (cmake --preset %s && cmake --build --preset %s)"
                  % (image, d, preset, preset, preset))
            return 1
    if not os.access(tool, os.X_OK):
        print("no vxoptionrom at %s" % tool)
        return 1
    os.makedirs(work_dir, exist_ok=True)
    arch_dir = os.path.join(work_dir, arch)
    return uefi_shell.run_checks(lambda: run(arch, tool, x64_dir, aa64_dir, work_dir), arch_dir)


if __name__ == "__main__":
    sys.exit(main())
