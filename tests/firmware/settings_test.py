# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Build-time settings given as cache options reach the image and leave the
toolchain's own flags alone: the firmware preset configured into another
folder with -DVX_SUPPORTED_FIRMWARE_VERSION and -DVX_SUPPORTED_DEVICE_ID
builds an x64 EFI image whose supported-EFI-version instance (Length 8, then
FirmwareVersion) carries the version given; a setting that is no 16-bit
number is refused at configure time.

usage: settings_test.py SOURCE_DIR READOBJ WORK_DIR
"""

import os
import shutil
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_image  # noqa: E402

FIRMWARE_VERSION = 0x00020032


def cmake(args, source):
    return subprocess.run(["cmake"] + args, cwd=source, capture_output=True, text=True)


def main(argv):
    if len(argv) != 4:
        sys.exit(__doc__)
    source, readobj, work = argv[1], argv[2], os.path.abspath(argv[3])
    build, refused = os.path.join(work, "settings"), os.path.join(work, "refused")
    for d in (build, refused):
        if os.path.isdir(d):
            shutil.rmtree(d)
    ok = True

    def expect(good, what, detail=""):
        nonlocal ok
        print("%s: %s" % ("ok  " if good else "FAIL", what))
        if not good and detail:
            print(detail[-3000:])
        ok = ok and good

    done = cmake(["--preset", "firmware", "-B", build, "-DVX_SUPPORTED_FIRMWARE_VERSION=0x%08X" % FIRMWARE_VERSION,
                  "-DVX_SUPPORTED_DEVICE_ID=0x5311"], source)
    expect(done.returncode == 0, "the firmware preset configures with the settings", done.stdout + done.stderr)
    if done.returncode == 0:
        jobs = os.environ.get("JOBS", "4")
        done = cmake(["--build", build, "-j" + jobs, "--target", "RuZovorOzu"], source)
        expect(done.returncode == 0, "and builds the release image", done.stdout + done.stderr)
        image = os.path.join(build, "efi", "RuZovorOzu.efi")
        if done.returncode == 0:
            expect(check_image.check_pe(readobj, image), "the image is still an x64 EFI boot-service driver")
            with open(image, "rb") as f:
                data = f.read()
            expect(struct.pack("<II", 8, FIRMWARE_VERSION) in data,
                   "its supported-EFI-version instance reports FirmwareVersion 0x%08X" % FIRMWARE_VERSION)
    done = cmake(["--preset", "firmware", "-B", refused, "-DVX_SUPPORTED_VENDOR_ID=0x12345"], source)
    expect(done.returncode != 0 and "wider than 16 bits" in done.stderr,
           "a vendor ID wider than 16 bits is refused at configure time", done.stdout + done.stderr)
    if ok:
        shutil.rmtree(work, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
