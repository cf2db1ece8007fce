#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""What takes the space in a firmware image: sections from llvm-readobj, code and
read-only data by source and by function from the lld-link map.

usage: bench/image_size.py [IMAGE.efi]   (default build/firmware/efi/RuZovorOzu.efi;
       the linker map IMAGE.efi.map beside it)
"""
import collections
import os
import re
import subprocess
import sys


def sections(image):
    text = subprocess.run(["llvm-readobj", "--sections", image], capture_output=True, text=True,
                          check=True).stdout
    out = []
    for block in text.split("Section {")[1:]:
        name = re.search(r"Name: (\S+)", block).group(1)
        virtual = int(re.search(r"VirtualSize: (0x[0-9A-Fa-f]+)", block).group(1), 16)
        raw = int(re.search(r"RawDataSize: (\d+)", block).group(1))
        out.append((name, raw, virtual))
    return out


def symbols(mapfile):
    segments = {}
    syms = []
    for line in open(mapfile):
        m = re.match(r"\s*(\d{4}):([0-9a-f]{8}) ([0-9a-f]{8})H (\S+)\s+(CODE|DATA)", line)
        if m:
            segments.setdefault(int(m.group(1)), []).append((int(m.group(2), 16), int(m.group(3), 16), m.group(4)))
            continue
        m = re.match(r"\s*0001:([0-9a-f]{8})\s+(\S+)\s+[0-9a-f]{16}\s+(.*)$", line)
        if m:
            syms.append((int(m.group(1), 16), m.group(2), m.group(3).strip()))
    end = max(start + length for start, length, _ in segments.get(1, [(0, 0, "")]))
    syms.sort()
    sized = []
    for i, (address, name, obj) in enumerate(syms):
        following = syms[i + 1][0] if i + 1 < len(syms) else end
        sized.append((following - address, name, obj.replace(".cpp.obj", "")))
    return segments.get(1, []), sized


def main(image):
    print(f"{image}: {os.path.getsize(image)} bytes")
    for name, raw, virtual in sections(image):
        print(f"  {name:8s} {raw:6d} bytes in the file, {virtual:6d} used")
    parts, sized = symbols(image + ".map")
    for start, length, name in parts:
        print(f"  .text part {name:7s} {length:6d} bytes")
    per = collections.Counter()
    for size, _, obj in sized:
        per[obj] += size
    print("by source (code and read-only data; a symbol owns the bytes up to the next one):")
    for obj, size in per.most_common():
        print(f"  {size:6d} {obj}")
    print("largest symbols:")
    for size, name, obj in sorted(sized, reverse=True)[:20]:
        print(f"  {size:6d} {obj:20s} {name[:100]}")


if __name__ == "__main__":
    if sys.argv[1:2] in (["-h"], ["--help"]):
        print(__doc__.strip())
        sys.exit(0)
    main(sys.argv[1] if len(sys.argv) > 1 else "build/firmware/efi/RuZovorOzu.efi")
