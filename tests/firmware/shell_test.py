# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The driver images in real firmware: one OVMF boot into the UEFI shell, on
a machine without a VX5310, checked through the shell's own output.

usage: shell_test.py IMAGE_DIR WORK_DIR
IMAGE_DIR holds RuZovorOzu.efi and RuZovorOzuDebug.efi.
Exit status: 0 pass, 1 fail, 77 skipped (no QEMU or OVMF, not root, not CI).
"""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import uefi_shell  # noqa: E402

DRIVER_NAME = "VXGPU Video Driver"
RELEASE = "RuZovorOzu.efi"
DEBUG = "RuZovorOzuDebug.efi"

# A row of `drivers`: handle, version, type, cfg, diag, #devices, #children, name and image.
_DRIVER_ROW = re.compile(r"^\s*([0-9A-F]+)\s+([0-9A-F]{8})\s+(\S)\s+(\S)\s+(\S)\s+(\S+)\s+(\S+)\s+(.*?)\s*$")
_LOADED = re.compile(r"^Image '.*\\(\S+)' loaded at [0-9A-F]+ - Success$")


def our_rows(drivers_output):
    """The `drivers` rows of this driver as (handle, version, devices, children)."""
    rows = []
    for line in drivers_output.split("\n"):
        m = _DRIVER_ROW.match(line)
        if m and m.group(8).startswith(DRIVER_NAME):
            rows.append((m.group(1), m.group(2), m.group(6), m.group(7)))
    return rows


def loaded_only(load_output, image):
    """True when `load` printed nothing but its own success line for image."""
    lines = [l for l in load_output.split("\n") if l.strip()]
    return len(lines) == 1 and bool(_LOADED.match(lines[0].strip())) and image in lines[0]


def run(image_dir, work_dir):
    c = uefi_shell.Checks()
    images = [os.path.join(image_dir, RELEASE), os.path.join(image_dir, DEBUG)]
    startup = [
        "@echo -off",
        "fs0:",
        "echo VXT-STEP load-release",
        "load " + RELEASE,
        "echo VXT-STEP drivers-after-load",
        "drivers",
        "echo VXT-READY",
    ]
    with uefi_shell.UefiShell(work_dir, images, startup) as shell:
        console = shell.boot("VXT-READY")
        load_out = console.split("VXT-STEP load-release\n", 1)[-1].split("VXT-STEP drivers-after-load\n", 1)[0]
        drivers_out = console.split("VXT-STEP drivers-after-load\n", 1)[-1]

        c.check(loaded_only(load_out, RELEASE), "startup.nsh: load of the release image succeeds, "
                "and the image prints nothing of its own", load_out)
        rows = our_rows(drivers_out)
        if not c.check(len(rows) == 1, "drivers lists '%s' once" % DRIVER_NAME, drivers_out[-1500:]):
            return c
        handle, version, devices, children = rows[0]
        c.check(version == "00000034", "driver version 00000034", version)
        c.check(devices == "-" and children == "-", "manages no device right after load", rows[0])

        shell.step("dh-image-handle")
        dh_out = shell.run("dh -d " + handle)
        for protocol in ("DriverBinding", "ComponentName", "ComponentName2", r"SupportedEfiSpecVersion\(0x00000000\)"):
            c.check(re.search(r"(?<![\w])" + protocol + r"(?![\w])", dh_out) is not None,
                    "image handle %s carries %s" % (handle, protocol.replace("\\", "")), dh_out)
        c.check(re.search(r"Driver Name \[%s\]\s*: %s\s*$" % (handle, DRIVER_NAME), dh_out, re.M) is not None,
                "dh -d names the driver", dh_out)

        shell.step("connect-all")
        shell.run("connect -r", timeout=120)
        shell.step("drivers-after-connect")
        rows = our_rows(shell.run("drivers"))
        c.check(len(rows) == 1 and rows[0][2] == "-" and rows[0][3] == "-",
                "after connect -r the driver manages no device (no VX5310 in this machine)", rows)
        dh_out = shell.run("dh -d " + handle)
        c.check(re.search(r"^\s*Managing\s*: None\s*$", dh_out, re.M) is not None,
                "dh -d: the driver is managing nothing", dh_out)

        shell.step("unload")
        unload_out = shell.run("unload -n " + handle)
        c.check("Success" in unload_out and "rror" not in unload_out and "nsupported" not in unload_out,
                "unload -n %s succeeds" % handle, unload_out)
        shell.step("drivers-after-unload")
        c.check(our_rows(shell.run("drivers")) == [], "drivers no longer lists the driver after unload")

        shell.step("load-again")
        again_out = shell.run("load " + RELEASE)
        c.check(loaded_only(again_out, RELEASE), "load after unload succeeds, silently", again_out)
        rows = our_rows(shell.run("drivers"))
        c.check(len(rows) == 1 and rows[0][1] == "00000034", "drivers lists the reloaded driver", rows)

        shell.step("load-debug")
        debug_out = shell.run("load " + DEBUG)
        lines = [l.strip() for l in debug_out.split("\n") if l.strip()]
        c.check("vxefiEntry" in lines, "the debug image prints its entry line", debug_out)
        c.check(any(_LOADED.match(l) and DEBUG in l for l in lines), "load of the debug image succeeds", debug_out)
        shell.step("connect-debug")
        connect_out = shell.run("connect -r", timeout=120)
        c.check("ASSERT" not in debug_out + connect_out, "the debug image asserts nothing on load and connect",
                debug_out + connect_out)
        rows = our_rows(shell.run("drivers"))
        c.check(len(rows) == 2, "both images are listed as drivers", rows)

        shell.step("shutdown")
        shell.shutdown()
    return c


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    image_dir, work_dir = sys.argv[1], sys.argv[2]
    status = uefi_shell.platform_status()
    if status is not None:
        return status
    for name in (RELEASE, DEBUG):
        if not os.path.exists(os.path.join(image_dir, name)):
            print("no %s in %s: build the firmware preset first "
                  "(cmake --preset firmware && cmake --build --preset firmware)" % (name, image_dir))
            return 1
    os.makedirs(work_dir, exist_ok=True)
    return uefi_shell.run_checks(lambda: run(image_dir, work_dir), work_dir)


if __name__ == "__main__":
    sys.exit(main())
