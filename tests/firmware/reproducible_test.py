# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Two build folders give identical images: the sources are copied to another
place, built there with the firmware preset into another build folder, and
the release and debug images must equal the firmware build's byte for byte
(the debug image carries source file names in its assertions: relative ones).

usage: reproducible_test.py SOURCE_DIR FIRMWARE_BUILD_DIR WORK_DIR
The other build takes FIRMWARE_BUILD_DIR's build-time settings (VX_...).
"""

import filecmp
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import spdx_check  # noqa: E402

IMAGES = ("RuZovorOzu.efi", "RuZovorOzuDebug.efi")
SETTINGS = ("VX_SUPPORTED_VENDOR_ID", "VX_SUPPORTED_DEVICE_ID", "VX_SUPPORTED_FIRMWARE_VERSION",
            "VX_DEBUG_LEVEL_MASK", "VX_DEBUG_UART")


def settings_of(build):
    """-D arguments for the build-time settings in a build folder's cache."""
    args = []
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            for line in f:
                name, _, rest = line.partition(":")
                if name in SETTINGS and "=" in rest:
                    args.append("-D%s=%s" % (name, rest.split("=", 1)[1].strip()))
    except OSError:
        pass
    return args


def main(argv):
    if len(argv) != 4:
        sys.exit(__doc__)
    source, firmware_build, work = (os.path.abspath(a) for a in argv[1:])
    # A longer, different path for both folders.
    copy = os.path.join(work, "elsewhere", "another-checkout")
    build = os.path.join(work, "elsewhere", "another-build-folder")
    for d in (copy, build):
        if os.path.isdir(d):
            shutil.rmtree(d)
    for path in spdx_check.tracked_files(source):
        src = os.path.join(source, path)
        if os.path.isfile(src):
            os.makedirs(os.path.dirname(os.path.join(copy, path)), exist_ok=True)
            shutil.copy2(src, os.path.join(copy, path))
    jobs = os.environ.get("JOBS", "4")
    for cmd in (["cmake", "--preset", "firmware", "-B", build] + settings_of(firmware_build),
                ["cmake", "--build", build, "-j" + jobs, "--target", "RuZovorOzu", "RuZovorOzuDebug"]):
        done = subprocess.run(cmd, cwd=copy, capture_output=True, text=True)
        if done.returncode != 0:
            print("FAIL: %s\n%s%s" % (" ".join(cmd), done.stdout[-3000:], done.stderr[-3000:]))
            return 1
    failed = False
    for image in IMAGES:
        ours, theirs = os.path.join(build, "efi", image), os.path.join(firmware_build, "efi", image)
        if not os.path.exists(theirs):
            print("FAIL: %s missing (build the firmware preset first)" % theirs)
            failed = True
        elif not filecmp.cmp(ours, theirs, shallow=False):
            print("FAIL: %s differs between %s and %s" % (image, firmware_build, build))
            failed = True
        else:
            print("ok  : %s is identical from both build folders" % image)
    if not failed:
        shutil.rmtree(os.path.join(work, "elsewhere"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
