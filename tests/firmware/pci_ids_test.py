#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The firmware tests and scripts/screen.sh refuse images built for other PCI
IDs than the emulated board's, and say why: a build folder whose cache holds
other VX_SUPPORTED_VENDOR_ID / VX_SUPPORTED_DEVICE_ID values is named, with
its IDs and the board's; the default IDs, and a folder without a cache, pass.

usage: pci_ids_test.py
"""
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import uefi_shell  # noqa: E402


def build_folder(root, name, vendor, device):
    folder = os.path.join(root, name)
    os.makedirs(os.path.join(folder, "efi"))
    if vendor is not None:
        with open(os.path.join(folder, "CMakeCache.txt"), "w") as f:
            f.write("VX_SUPPORTED_VENDOR_ID:STRING=%s\nVX_SUPPORTED_DEVICE_ID:STRING=%s\n" % (vendor, device))
    return os.path.join(folder, "efi")


def main(argv):
    if argv:
        print(__doc__.strip())
        return 0 if argv[0] in ("-h", "--help") else 2
    failures = 0
    with tempfile.TemporaryDirectory() as root:
        cases = [
            ("default", "0xF0C5", "0x5310", None),
            ("lower-case", "0xf0c5", "21264", None),  # 21264 = 0x5310
            ("no-cache", None, None, None),
            ("other-vendor", "0x1D17", "0x5310", "0x1D17:0x5310"),
            ("other-device", "0xF0C5", "0x5311", "0xF0C5:0x5311"),
        ]
        for name, vendor, device, expected in cases:
            message = uefi_shell.foreign_pci_ids(build_folder(root, name, vendor, device))
            if expected is None:
                good = message is None
            else:
                good = (message is not None and expected in message and "0xF0C5:0x5310" in message
                        and os.path.join(root, name) in message and "-B" in message)
            print("%s: %s: %s" % ("ok  " if good else "FAIL", name, message))
            failures += not good
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
