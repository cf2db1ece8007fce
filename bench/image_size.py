#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""What takes the space in a firmware image: sections from llvm-readobj, code and
read-only data by source and by function from the lld-link map. String
literals (the linker places them after the parts the map lists) count with
the function whose code refers to them (found in llvm-objdump's disassembly),
or with their source when no one function does.

The driver's images are built with link-time optimisation, so the map lists
their code as one object: each symbol then counts with the source whose object
defines it (from llvm-nm over the objects that IMAGE.efi.objects lists), code
that link-time optimisation inlined with the function it went into, and the
few symbols that only link-time code generation made (constant pools) as
"(link-time)".

usage: bench/image_size.py [IMAGE.efi]   (default build/firmware/efi/RuZovorOzu.efi;
       the linker map IMAGE.efi.map and the object list IMAGE.efi.objects beside it)
"""
import bisect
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


def symbols(mapfile, section_end=None):
    """Parts of section 1 and its symbols as (size, name, object): a symbol owns
    the bytes up to the next one, the last one up to the end of the image's
    .text (section_end, else from the image beside the map); string literals
    count with the function that refers to them."""
    image = mapfile[:-len(".map")] if mapfile.endswith(".map") else mapfile
    if section_end is None:
        section_end = next((virtual for name, _, virtual in sections(image) if name == ".text"), 0)
    segments = {}
    syms = {}
    for line in open(mapfile):
        m = re.match(r"\s*(\d{4}):([0-9a-f]{8}) ([0-9a-f]{8})H (\S+)\s+(CODE|DATA)", line)
        if m:
            segments.setdefault(int(m.group(1)), []).append((int(m.group(2), 16), int(m.group(3), 16), m.group(4)))
            continue
        m = re.match(r"\s*0001:([0-9a-f]{8})\s+(\S+)\s+([0-9a-f]{16})\s+(.*)$", line)
        if m:
            # The map lists some symbols twice (publics and statics).
            syms[(int(m.group(1), 16), m.group(2))] = (int(m.group(3), 16), m.group(4).strip())
    ordered = sorted(syms.items())
    sources = defining_sources(image) if any(obj.endswith(".lto.obj") for _, obj in syms.values()) else {}
    sized = []
    for i, ((offset, name), (address, obj)) in enumerate(ordered):
        following = ordered[i + 1][0][0] if i + 1 < len(ordered) else section_end
        if obj.endswith(".lto.obj"):
            obj = sources.get(name, "(link-time)")
        sized.append((following - offset, name, obj.replace(".cpp.obj", ""), address))
    return segments.get(1, []), with_literals(sized, references(image))


def defining_sources(image):
    """{symbol: object file name} over the objects IMAGE.objects lists: the
    object that defines a symbol strongly, else the first (by name) of those
    that define it weakly (inline functions, string literals)."""
    listing = image + ".objects"
    if not os.path.exists(listing):
        return {}
    objects = sorted((line.strip() for line in open(listing) if line.strip()), key=os.path.basename)
    strong, weak = {}, {}
    for obj in objects:
        text = subprocess.run(["llvm-nm", "--defined-only", obj], capture_output=True, text=True,
                              check=True).stdout
        for line in text.splitlines():
            m = re.match(r"\s*\S+ ([A-Za-z]) (\S+)$", line)
            if not m:
                continue
            table = weak if m.group(1) in "WwVv" else strong
            table.setdefault(m.group(2), os.path.basename(obj))
    return {**weak, **strong}


def references(image):
    """Addresses each instruction refers to, as (instruction address, target):
    RIP-relative operands on x64, adrp and add pairs on AArch64."""
    try:
        text = subprocess.run(["llvm-objdump", "-d", "--no-show-raw-insn", image], capture_output=True,
                              text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return []
    out = []
    pages = {}
    for line in text.splitlines():
        m = re.match(r"\s*([0-9a-f]+):\s+(\S+)\s+(.*)$", line)
        if not m:
            continue
        at, op, args = int(m.group(1), 16), m.group(2), m.group(3)
        c = re.search(r"# 0x([0-9a-f]+)", args)
        if c:
            out.append((at, int(c.group(1), 16)))
            continue
        a = re.match(r"(x\d+), 0x([0-9a-f]+)", args)
        if op == "adrp" and a:
            pages[a.group(1)] = int(a.group(2), 16)
            continue
        a = re.match(r"(x\d+), (x\d+), #0x([0-9a-f]+)", args)
        if op == "add" and a and a.group(2) in pages:
            out.append((at, pages[a.group(2)] + int(a.group(3), 16)))
    return out


def with_literals(sized, refs):
    """Moves each string literal's bytes to the one function that refers to it."""
    starts = sorted((address, i) for i, (_, _, _, address) in enumerate(sized))
    keys = [address for address, _ in starts]

    def owner(address):
        k = bisect.bisect_right(keys, address) - 1
        if k < 0:
            return None
        i = starts[k][1]
        size, _, _, start = sized[i]
        return i if address < start + max(size, 1) else None

    users = collections.defaultdict(set)
    for at, target in refs:
        literal = owner(target)
        if literal is not None and sized[literal][1].startswith("??_C@"):
            user = owner(at)
            if user is not None and not sized[user][1].startswith("??_C@"):
                users[literal].add(user)
    sizes = [size for size, _, _, _ in sized]
    for literal, who in users.items():
        if len(who) == 1:
            sizes[next(iter(who))] += sizes[literal]
            sizes[literal] = 0
    return [(sizes[i], name, obj) for i, (_, name, obj, _) in enumerate(sized) if sizes[i] or not name.startswith("??_C@")]


def main(image):
    print(f"{image}: {os.path.getsize(image)} bytes")
    for name, raw, virtual in sections(image):
        print(f"  {name:8s} {raw:6d} bytes in the file, {virtual:6d} used")
    parts, sized = symbols(image + ".map")
    for start, length, name in parts:
        print(f"  .text part {name:7s} {length:6d} bytes")
    text_used = next((virtual for name, _, virtual in sections(image) if name == ".text"), 0)
    listed = max((start + length for start, length, _ in parts), default=0)
    print(f"  .text string literals {text_used - listed:6d} bytes (after the parts)")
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
