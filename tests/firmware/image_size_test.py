#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""bench/image_size.py accounts for every byte of an image's .text: the bytes it
gives the sources add up to what the section uses, and no source has a
negative share.

usage: image_size_test.py IMAGE...
"""
import os
import re
import subprocess
import sys

TOOL = os.path.join(os.path.dirname(__file__), "..", "..", "bench", "image_size.py")


def check(image):
    out = subprocess.run([sys.executable, TOOL, image], capture_output=True, text=True, check=True).stdout
    used = int(re.search(r"^\s+\.text\s+\d+ bytes in the file,\s+(\d+) used", out, re.M).group(1))
    section = out.split("by source")[1].split("largest symbols")[0]
    shares = [(int(m.group(1)), m.group(2)) for m in re.finditer(r"^\s+(-?\d+) (\S+)$", section, re.M)]
    errors = [f"{image}: {name} has {size} bytes" for size, name in shares if size < 0]
    total = sum(size for size, _ in shares)
    if total != used:
        errors.append(f"{image}: the sources add up to {total} bytes, .text uses {used}")
    return errors


def main(images):
    errors = [e for image in images for e in check(image)]
    for e in errors:
        print(e)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
