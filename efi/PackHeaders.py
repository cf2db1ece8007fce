#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Packs the headers of a PE image, in place: the DOS stub goes and the PE
headers move up to follow the 64-byte DOS header at once; the data
directories after the last one in use go too (the certificate table's stays,
for signing), and every section moves down in the file by what the headers
got shorter (whole file-alignment units). UEFI loaders find the PE headers
through the DOS header's e_lfanew, never run the stub, and read only the
NumberOfRvaAndSizes directories the optional header says it has; the
sections keep their addresses, so the image loads as before.

usage: PackHeaders.py IMAGE
"""
import struct
import sys

DOS_HEADER_BYTES = 64
E_LFANEW = 0x3C
COFF_HEADER_BYTES = 20
SECTION_HEADER_BYTES = 40
PE32_PLUS_MAGIC = 0x20B
DEBUG_DIRECTORY_INDEX = 6
CERTIFICATE_TABLE_INDEX = 4
DEBUG_ENTRY_BYTES = 28


def pack(data):
    """The image with its headers packed; the same bytes when there is nothing to gain."""
    if data[:2] != b"MZ":
        raise ValueError("no DOS header")
    pe = struct.unpack_from("<I", data, E_LFANEW)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("no PE signature")
    coff = pe + 4
    sections, = struct.unpack_from("<H", data, coff + 2)
    symbols, = struct.unpack_from("<I", data, coff + 8)
    optional_bytes, = struct.unpack_from("<H", data, coff + 16)
    optional = coff + COFF_HEADER_BYTES
    magic, = struct.unpack_from("<H", data, optional)
    if magic != PE32_PLUS_MAGIC:
        raise ValueError("not a PE32+ image")
    if symbols != 0:
        raise ValueError("a COFF symbol table points into the file")
    file_align, = struct.unpack_from("<I", data, optional + 36)
    header_bytes, = struct.unpack_from("<I", data, optional + 60)
    directories, = struct.unpack_from("<I", data, optional + 108)
    certificates = optional + 112 + 8 * CERTIFICATE_TABLE_INDEX
    if directories > CERTIFICATE_TABLE_INDEX and struct.unpack_from("<II", data, certificates) != (0, 0):
        raise ValueError("signed images are packed before they are signed")
    table = optional + optional_bytes
    # The data directories after the last one in use go too; the certificate
    # table's stays, for signing.
    keep = CERTIFICATE_TABLE_INDEX + 1
    for index in range(directories):
        if struct.unpack_from("<II", data, optional + 112 + 8 * index) != (0, 0):
            keep = max(keep, index + 1)
    keep = min(keep, directories)
    dropped = 8 * (directories - keep)
    used = DOS_HEADER_BYTES + (table + SECTION_HEADER_BYTES * sections - pe) - dropped
    packed_bytes = (used + file_align - 1) // file_align * file_align
    shift = header_bytes - packed_bytes
    if shift <= 0:
        return bytes(data)

    out = bytearray(data[:DOS_HEADER_BYTES])
    struct.pack_into("<I", out, E_LFANEW, DOS_HEADER_BYTES)
    headers = bytearray(data[pe:table - dropped]) + data[table:table + SECTION_HEADER_BYTES * sections]
    struct.pack_into("<H", headers, coff - pe + 16, optional_bytes - dropped)
    struct.pack_into("<I", headers, optional - pe + 60, packed_bytes)
    struct.pack_into("<I", headers, optional - pe + 108, keep)
    for index in range(sections):
        entry = table - dropped - pe + SECTION_HEADER_BYTES * index
        raw, = struct.unpack_from("<I", headers, entry + 20)
        if raw != 0:
            struct.pack_into("<I", headers, entry + 20, raw - shift)
    out += headers
    out += bytes(packed_bytes - len(out))
    body = bytearray(data[header_bytes:])

    # Debug directory entries name their data by file offset too.
    if directories > DEBUG_DIRECTORY_INDEX:
        rva, size = struct.unpack_from("<II", data, optional + 112 + 8 * DEBUG_DIRECTORY_INDEX)
        if size:
            at = file_offset(data, table, sections, rva) - header_bytes
            for entry in range(at, at + size, DEBUG_ENTRY_BYTES):
                raw, = struct.unpack_from("<I", body, entry + 24)
                if raw != 0:
                    struct.pack_into("<I", body, entry + 24, raw - shift)
    return bytes(out + body)


def file_offset(data, table, sections, rva):
    for index in range(sections):
        entry = table + SECTION_HEADER_BYTES * index
        virtual_size, address, raw_size, raw = struct.unpack_from("<IIII", data, entry + 8)
        if address <= rva < address + max(virtual_size, raw_size):
            return raw + (rva - address)
    raise ValueError("RVA 0x%x is in no section" % rva)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip().splitlines()[-1])
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    packed = pack(data)
    if packed != data:
        with open(sys.argv[1], "wb") as f:
            f.write(packed)


if __name__ == "__main__":
    main()
