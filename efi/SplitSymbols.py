#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Splits a linked debug image into the image that ships and its symbol file.

usage: SplitSymbols.py OBJCOPY IMAGE.efi SYMBOLS

IMAGE.efi, as the linker wrote it, carries DWARF sections. It is kept as
SYMBOLS (which gdb reads), and IMAGE.efi becomes the same file without the
DWARF sections. The linker derives the image's identity (the GUID of its
CodeView entry) from a hash of everything it wrote, DWARF included, and the
DWARF holds names that clang derives from the source files' absolute paths.
Both files therefore get a GUID derived from the shipped image alone (its
bytes with the GUID zeroed), so that every checkout gives the same image and
the image and its symbol file still carry the same identity.
"""

import hashlib
import os
import subprocess
import sys


def codeview_guid_offset(data):
    """File offset of the GUID of the image's CodeView (RSDS) record."""
    pe = int.from_bytes(data[0x3C:0x40], "little")
    optional = pe + 24
    debug_dir = optional + 112 + 6 * 8  # data directory 6, PE32+
    rva = int.from_bytes(data[debug_dir:debug_dir + 4], "little")
    size = int.from_bytes(data[debug_dir + 4:debug_dir + 8], "little")
    count = int.from_bytes(data[pe + 6:pe + 8], "little")
    table = optional + int.from_bytes(data[pe + 20:pe + 22], "little")
    for i in range(count):
        header = data[table + 40 * i:table + 40 * (i + 1)]
        vsize, vaddr, raw, pointer = (int.from_bytes(header[o:o + 4], "little") for o in (8, 12, 16, 20))
        if vaddr <= rva < vaddr + max(vsize, raw):
            entries = pointer + rva - vaddr
            break
    else:
        raise SystemExit("SplitSymbols: no debug directory in the image")
    for entry in range(entries, entries + size, 28):
        kind = int.from_bytes(data[entry + 12:entry + 16], "little")
        record = int.from_bytes(data[entry + 24:entry + 28], "little")
        if kind == 2 and data[record:record + 4] == b"RSDS":  # IMAGE_DEBUG_TYPE_CODEVIEW
            return record + 4
    raise SystemExit("SplitSymbols: the image has no CodeView entry")


def main(objcopy, image, symbols):
    linked = image + ".linked"
    os.replace(image, linked)
    subprocess.run([objcopy, "--strip-debug", linked, image], check=True)
    with open(image, "rb") as f:
        shipped = bytearray(f.read())
    with open(linked, "rb") as f:
        full = bytearray(f.read())
    at = codeview_guid_offset(shipped)
    shipped[at:at + 16] = bytes(16)
    guid = hashlib.sha256(shipped).digest()[:16]
    shipped[at:at + 16] = guid
    at = codeview_guid_offset(full)
    full[at:at + 16] = guid
    with open(image, "wb") as f:
        f.write(shipped)
    with open(symbols, "wb") as f:
        f.write(full)
    os.remove(linked)
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
