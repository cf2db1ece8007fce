# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Static checks of the EFI images.

usage: check_image.py pe READOBJ IMAGE [MACHINE]
         the PE32+ headers a UEFI loader relies on: machine MACHINE (AMD64
         unless given, or ARM64), subsystem EFI boot-service driver, base
         relocations, no imports, no global constructors, no thread-local data;
         and what signing authorities require: 4 KiB section alignment, no
         section both writable and executable, NX_COMPAT.
         It is linked below 1 MiB (at 0), so a loader never tries a fixed
         address for it.
       check_image.py packed PACKER READOBJ MACHINE RELEASE DEBUG WORK_DIR
         the release image RELEASE carries no DOS stub and no data
         directory past the last one in use (the certificate table's
         stays): its PE headers follow the 64-byte DOS header and take no
         more of the file than its alignment needs. PACKER
         (efi/PackHeaders.py) run on a copy of the debug image DEBUG, which
         has its stub, makes it shorter by what its headers lose, and the
         copy still passes the PE checks, names its symbol file and holds
         the same loaded bytes at the same addresses as the symbol file;
         packed again, it stays as it is.
       check_image.py size LIMIT IMAGE...
         every image is at most LIMIT bytes.
       check_image.py named READOBJ IMAGE NAME
         the image's debug directory has a CodeView entry naming NAME, the
         name firmware prints when it loads the image. A NAME ending in
         .debug is the symbol file beside the image: a PE image with DWARF
         sections whose loaded sections hold the same bytes at the same
         addresses as the image's.
       check_image.py rom VXOPTIONROM REVISION WORK_DIR IMAGE...
         option ROMs of the images, plain and compressed, unsigned and signed
         by vxoptionrom with the ovmf package's snakeoil test key: every
         image in them meets the signing requirements, and vxoptionrom dump
         says which is signed; a signed one verifies against the certificate
         as firmware reads it out of the ROM. Each image carries the code
         revision REVISION (the release's), which vxoptionrom gives unless told.
       check_image.py signed SIGN_SCRIPT READOBJ X64_BUILD AA64_BUILD WORK_DIR
         the documented command signs both release images (snakeoil test
         key); the signed images still meet every PE check above.
       check_image.py version READOBJ IMAGE MAJOR.MINOR
         the PE image version fields carry the release version.
       check_image.py inf INF ARCH IMAGE [BASE_NAME]
         the EDK II binary module description beside the images: its
         [Defines] (BASE_NAME RuZovorOzu unless given), and the
         [Binaries.ARCH] PE32 file it names is IMAGE.
       check_image.py leaf OBJDUMP OBJECT
         memcpy, memset, memmove and memcmp in the compiled compiler support
         object call nothing (above all not themselves).
       check_image.py strings RELEASE DEBUG
         the release image carries no log strings; the debug image, built
         from the same sources, does (so the scan can see them).
"""

import os
import re
import shutil
import struct
import subprocess
import sys

# A printf-style conversion inside a printable run: what log messages look like.
_FORMAT = re.compile(rb"[\x20-\x7e]*%[-0]?\d*(?:ll|l)?[duxXsacpr][\x20-\x7e]*")
_LOG_WORDS = (b"vxefiEntry", b"ASSERT", b"EFI_SUCCESS", b"EFI_UNSUPPORTED")


def field(text, name):
    m = re.search(r"^\s*" + re.escape(name) + r":\s*(.*?)\s*$", text, re.M)
    return m.group(1) if m else None


def check_pe(readobj, image, machine_name="AMD64"):
    dump = subprocess.run([readobj, "--file-headers", "--sections", "--coff-imports", image],
                          check=True, capture_output=True, text=True).stdout
    sections = re.findall(r"^\s*Name: (\S+) \(", dump, re.M)
    problems = []

    def expect(ok, what):
        print("%s: %s" % ("ok  " if ok else "FAIL", what))
        if not ok:
            problems.append(what)

    machine = field(dump, "Machine") or ""
    expect(machine.startswith("IMAGE_FILE_MACHINE_%s " % machine_name), "machine %s (%s)" % (machine_name, machine))
    expect(field(dump, "Magic") == "0x20B", "PE32+ optional header (magic %s)" % field(dump, "Magic"))
    subsystem = field(dump, "Subsystem") or ""
    expect(subsystem == "IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER (0xB)", "subsystem 11 (%s)" % subsystem)
    expect("IMAGE_FILE_RELOCS_STRIPPED" not in dump, "relocations not stripped")
    reloc_rva = int(field(dump, "BaseRelocationTableRVA") or "0", 16)
    reloc_size = int(field(dump, "BaseRelocationTableSize") or "0", 16)
    expect(reloc_rva != 0 and reloc_size != 0, "base relocation directory present (size %d)" % reloc_size)
    expect(".reloc" in sections, ".reloc section present")
    # A directory past NumberOfRvaAndSize is absent (the release images keep
    # the first seven); one that should be there and is not reads as present.
    directories = int(field(dump, "NumberOfRvaAndSize") or "16")

    def directory_rva(name, index):
        return int(field(dump, name) or ("0" if index >= directories else "1"), 16)

    expect(directory_rva("ImportTableRVA", 1) == 0 and directory_rva("IATRVA", 12) == 0,
           "no import directory, no import address table")
    expect(re.search(r"^\s*Import \{", dump, re.M) is None, "no imported DLL")
    expect(not any(s.startswith(".CRT") for s in sections), "no .CRT section (global constructors)")
    expect(".tls" not in sections and directory_rva("TLSTableRVA", 9) == 0, "no thread-local data")
    alignment = field(dump, "SectionAlignment")
    expect(alignment == "4096", "sections aligned to 4 KiB (%s)" % alignment)
    flags = re.findall(r"^\s*Name: (\S+) \(.*?^\s*Characteristics \[ \((0x[0-9A-Fa-f]+)\)", dump, re.M | re.S)
    wx = [name for name, value in flags if int(value, 16) & 0xA0000000 == 0xA0000000]
    expect(len(flags) == len(sections) and not wx,
           "no section both writable and executable%s" % (" (%s)" % " ".join(wx) if wx else ""))
    expect("IMAGE_DLL_CHARACTERISTICS_NX_COMPAT" in dump, "NX_COMPAT set")
    base = int(field(dump, "ImageBase") or "-1", 16)
    expect(0 <= base < 0x100000, "linked below 1 MiB (ImageBase 0x%X)" % base)
    entry = int(field(dump, "AddressOfEntryPoint") or "0", 16)
    expect(entry != 0, "entry point set (0x%X)" % entry)
    print("sections: %s" % " ".join(sections))
    return not problems


_LEAF_ROUTINES = ("memcpy", "memset", "memmove", "memcmp")


def check_leaf(objdump, obj):
    """Each routine's body, as llvm-objdump -d -r prints it, holds no
    relocation (a call or tail call to any symbol) and no indirect branch."""
    dump = subprocess.run([objdump, "-d", "-r", obj], check=True, capture_output=True, text=True).stdout
    bodies = {}
    current = None
    for line in dump.split("\n"):
        head = re.match(r"^[0-9a-f]+ <([^>]+)>:$", line)
        if head:
            current = head.group(1)
            bodies[current] = []
        elif current and line.strip():
            bodies[current].append(line)
    ok = True
    for name in _LEAF_ROUTINES:
        body = bodies.get(name)
        if not body:
            print("FAIL: no %s in %s" % (name, obj))
            ok = False
            continue
        calls = [l.strip() for l in body
                 if "IMAGE_REL_" in l or re.search(r"\t(bl|blr|br|call\w*|jmp\w*)\s", l + " ")]
        calls = [l for l in calls if not re.search(r"\tjmp\w*\s+0x[0-9a-f]+ <%s\+" % re.escape(name), l)]
        print("%s: %s, %d instructions%s" % ("ok  " if not calls else "FAIL", name, len(body),
                                            "" if not calls else ": " + "; ".join(calls)))
        ok = ok and not calls
    return ok


def log_strings(path):
    with open(path, "rb") as f:
        data = f.read()
    found = [m.group(0) for m in _FORMAT.finditer(data) if len(m.group(0)) >= 4]
    found += [w for w in _LOG_WORDS if w in data]
    return found


def check_strings(release, debug):
    in_release = log_strings(release)
    in_debug = log_strings(debug)
    ok = True
    if in_release:
        print("FAIL: the release image carries log strings: %r" % in_release[:10])
        ok = False
    else:
        print("ok  : no log strings in %s" % release)
    if b"vxefiEntry" not in in_debug or not any(b"%" in s for s in in_debug):
        print("FAIL: the debug image should carry the log strings, found only %r" % in_debug[:10])
        ok = False
    else:
        print("ok  : the debug image carries %d log strings" % len(in_debug))
    return ok


SNAKEOIL = ("/usr/share/ovmf/PkKek-1-snakeoil.key", "/usr/share/ovmf/PkKek-1-snakeoil.pem", "pass:snakeoil")


def rom_image_bytes(rom, index):
    """The n-th image of an uncompressed ROM as firmware hands it to its
    loader: from the EFI image offset to the end of the initialization size."""
    offset = 0
    for _ in range(index):
        offset += int.from_bytes(rom[offset + 0x2C:offset + 0x2E], "little") * 512
    blocks = int.from_bytes(rom[offset + 2:offset + 4], "little")
    start = int.from_bytes(rom[offset + 0x16:offset + 0x18], "little")
    return rom[offset + start:offset + blocks * 512]


def check_roms(vxoptionrom, revision, work_dir, images):
    import os
    os.makedirs(work_dir, exist_ok=True)
    key, cert, passin = SNAKEOIL
    ok = True
    for signed in (False, True):
        for compress in (False, True):
            name = "%s%s.rom" % ("signed" if signed else "plain", "-compressed" if compress else "")
            rom = os.path.join(work_dir, name)
            cmd = [vxoptionrom, "--vendor", "0xF0C5", "--device", "0x5310", "-o", rom] + images
            cmd += ["--compress"] if compress else []
            cmd += ["--key", key, "--cert", cert, "--passin", passin] if signed else []
            subprocess.run(cmd, check=True, capture_output=True)
            dump = subprocess.run([vxoptionrom, "dump", rom], capture_output=True, text=True)
            met = re.findall(r"^  signing requirements: met ", dump.stdout, re.M)
            says = re.findall(r"^  signed: (yes|no)", dump.stdout, re.M)
            revisions = re.findall(r"^  code revision: (0x[0-9A-F]+)$", dump.stdout, re.M)
            good = (dump.returncode == 0 and len(met) == len(images)
                    and revisions == ["0x%04X" % int(revision, 0)] * len(images)
                    and says == ["yes" if signed else "no"] * len(images))
            print("%s: %s: %d image(s) meet the signing requirements, dump says signed %s, code revisions %s"
                  % ("ok  " if good else "FAIL", name, len(met), says, revisions))
            if not good:
                print(dump.stdout + dump.stderr)
            ok = ok and good
            if signed and not compress:
                with open(rom, "rb") as f:
                    data = f.read()
                for n in range(len(images)):
                    extracted = os.path.join(work_dir, "image-%d-from-rom.efi" % (n + 1))
                    with open(extracted, "wb") as f:
                        f.write(rom_image_bytes(data, n))
                    verify = subprocess.run(["sbverify", "--cert", cert, extracted], capture_output=True, text=True)
                    print("%s: %s image %d, as firmware reads it, verifies against the certificate"
                          % ("ok  " if verify.returncode == 0 else "FAIL", name, n + 1))
                    ok = ok and verify.returncode == 0
    return ok


def check_signed(sign_script, readobj, x64_build, aa64_build, work_dir):
    import os
    key, cert, passin = SNAKEOIL
    env = dict(os.environ, VX_FIRMWARE_BUILD_DIR=x64_build, VX_FIRMWARE_AA64_BUILD_DIR=aa64_build)
    done = subprocess.run([sign_script, "--key", key, "--cert", cert, "--passin", passin, "--out", work_dir],
                          env=env, capture_output=True, text=True)
    print(done.stdout + done.stderr)
    if done.returncode != 0:
        print("FAIL: %s exited with %d: it signs the release images of both firmware builds with "
              "sbsign (package sbsigntool) and checks them with sbverify; %s" % (
                  sign_script, done.returncode, build_hint(["", "", "AMD64", "ARM64"])))
        return False
    ok = True
    for arch, machine in (("x64", "AMD64"), ("aa64", "ARM64")):
        image = os.path.join(work_dir, arch, "RuZovorOzu.efi")
        print("-- %s" % image)
        ok = check_pe(readobj, image, machine) and ok
        dump = subprocess.run([readobj, "--file-headers", image], check=True, capture_output=True,
                              text=True).stdout
        size = int(field(dump, "CertificateTableSize") or "0", 16)
        print("%s: %s carries a certificate table (%d bytes)" % ("ok  " if size else "FAIL", image, size))
        ok = ok and size > 0
    return ok


def check_size(limit, images):
    ok = True
    for image in images:
        size = os.path.getsize(image)
        good = size <= int(limit)
        print("%s: %s is %d bytes (at most %d)" % ("ok  " if good else "FAIL", image, size, int(limit)))
        ok = ok and good
    return ok


def loaded_sections(path):
    """{name: (virtual address, bytes)} of the sections a loader maps, the
    DWARF sections left out; the one field that tells where in the file the
    debug data lies (each debug directory entry's PointerToRawData) zeroed."""
    with open(path, "rb") as f:
        data = f.read()
    pe = int.from_bytes(data[0x3C:0x40], "little")
    count = int.from_bytes(data[pe + 6:pe + 8], "little")
    optional = pe + 24
    table = optional + int.from_bytes(data[pe + 20:pe + 22], "little")
    debug_rva = int.from_bytes(data[optional + 112 + 6 * 8:optional + 116 + 6 * 8], "little")
    debug_size = int.from_bytes(data[optional + 116 + 6 * 8:optional + 120 + 6 * 8], "little")
    out = {}
    for i in range(count):
        h = data[table + 40 * i:table + 40 * (i + 1)]
        name = h[:8].rstrip(b"\0").decode("latin-1")
        if name.startswith(".debug") or name.startswith("/"):  # DWARF, long names in the string table
            continue
        vsize, vaddr, raw, pointer = (int.from_bytes(h[o:o + 4], "little") for o in (8, 12, 16, 20))
        body = bytearray(data[pointer:pointer + min(raw, vsize)].ljust(vsize, b"\0"))
        for entry in range(debug_rva, debug_rva + debug_size, 28):
            if vaddr <= entry and entry + 28 <= vaddr + vsize:
                body[entry - vaddr + 24:entry - vaddr + 28] = bytes(4)
        out[name] = (vaddr, bytes(body))
    return out


def check_named(readobj, image, name):
    dump = subprocess.run([readobj, "--coff-debug-directory", image], check=True, capture_output=True,
                          text=True).stdout
    names = re.findall(r"^\s*PDBFileName: (.*?)\s*$", dump, re.M)
    ok = names == [name]
    print("%s: %s names %s in its debug directory (%s)" % ("ok  " if ok else "FAIL", image, name, names))
    if not name.endswith(".debug"):
        return ok
    symbols = os.path.join(os.path.dirname(image), name)
    if not os.path.isfile(symbols):
        print("FAIL: no symbol file %s beside the image" % symbols)
        return False
    sections = subprocess.run([readobj, "--sections", symbols], check=True, capture_output=True, text=True).stdout
    dwarf = ".debug_info" in sections and ".debug_line" in sections
    print("%s: %s carries DWARF (.debug_info, .debug_line)" % ("ok  " if dwarf else "FAIL", symbols))
    mine, theirs = loaded_sections(image), loaded_sections(symbols)
    same = mine == theirs and mine
    print("%s: its loaded sections (%s) are the image's, byte for byte, at the same addresses"
          % ("ok  " if same else "FAIL", " ".join(sorted(theirs))))
    return ok and dwarf and bool(same)


def header_layout(image):
    """(e_lfanew, SizeOfHeaders, bytes the headers need, NumberOfRvaAndSizes, highest
    directory in use + 1) of a PE32+ image."""
    with open(image, "rb") as f:
        data = f.read(4096)
    pe, = struct.unpack_from("<I", data, 0x3C)
    sections, = struct.unpack_from("<H", data, pe + 6)
    optional_bytes, = struct.unpack_from("<H", data, pe + 20)
    optional = pe + 24
    alignment, = struct.unpack_from("<I", data, optional + 36)
    header_bytes, = struct.unpack_from("<I", data, optional + 60)
    directories, = struct.unpack_from("<I", data, optional + 108)
    used = max([index + 1 for index in range(directories)
                if struct.unpack_from("<II", data, optional + 112 + 8 * index) != (0, 0)] or [0])
    need = 64 + 4 + 20 + optional_bytes + 40 * sections
    return pe, header_bytes, (need + alignment - 1) // alignment * alignment, directories, used


def packed_as_it_should_be(image):
    pe, header_bytes, need, directories, used = header_layout(image)
    # The certificate table's directory (index 4) stays, for signing.
    ok = pe == 64 and header_bytes == need and directories == max(used, 5)
    print("%s: %s: PE headers at %d, %d bytes of headers (%d needed), %d data directories (%d in use)"
          % ("ok  " if ok else "FAIL", image, pe, header_bytes, need, directories, used))
    return ok


def codeview_in_file(readobj, image):
    """Whether every debug directory entry's file offset holds a CodeView record ("RSDS")."""
    dump = subprocess.run([readobj, "--coff-debug-directory", image], check=True, capture_output=True,
                          text=True).stdout
    offsets = [int(m, 16) for m in re.findall(r"^\s*PointerToRawData: (0x[0-9A-Fa-f]+)", dump, re.M)]
    data = open(image, "rb").read()
    ok = all(data[offset:offset + 4] == b"RSDS" for offset in offsets)
    print("%s: %s: each debug entry's file offset holds its CodeView record (%s)"
          % ("ok  " if ok else "FAIL", image, ", ".join("0x%x" % o for o in offsets) or "no entry"))
    return ok


def check_packed(packer, readobj, machine, release, debug, work_dir):
    ok = packed_as_it_should_be(release) and codeview_in_file(readobj, release)
    os.makedirs(work_dir, exist_ok=True)
    name = os.path.basename(debug)
    symbols = os.path.splitext(name)[0] + ".debug"
    copy = os.path.join(work_dir, name)
    shutil.copy2(debug, copy)
    shutil.copy2(os.path.join(os.path.dirname(debug), symbols), os.path.join(work_dir, symbols))
    before = os.path.getsize(copy)
    pe, header_bytes, _, directories, _ = header_layout(copy)
    unpacked = pe > 64 and directories == 16
    print("%s: %s has a DOS stub and 16 data directories before packing"
          % ("ok  " if unpacked else "FAIL", name))
    subprocess.run([sys.executable, packer, copy], check=True)
    shorter = before - os.path.getsize(copy) == header_bytes - header_layout(copy)[1] > 0
    print("%s: packed, it is shorter by what its headers lost (%d -> %d bytes)"
          % ("ok  " if shorter else "FAIL", before, os.path.getsize(copy)))
    packed = open(copy, "rb").read()
    subprocess.run([sys.executable, packer, copy], check=True)
    again = open(copy, "rb").read() == packed
    print("%s: packed again, it stays as it is" % ("ok  " if again else "FAIL"))
    loads = packed_as_it_should_be(copy) and check_pe(readobj, copy, machine) and \
        check_named(readobj, copy, symbols) and codeview_in_file(readobj, copy)
    return ok and unpacked and shorter and again and loads


def check_version(readobj, image, version):
    dump = subprocess.run([readobj, "--file-headers", image], check=True, capture_output=True, text=True).stdout
    found = "%s.%s" % (field(dump, "MajorImageVersion"), field(dump, "MinorImageVersion"))
    ok = found == version
    print("%s: image version %s (release %s)" % ("ok  " if ok else "FAIL", found, version))
    return ok


def check_inf(inf, arch, image, base_name="RuZovorOzu"):
    with open(inf) as f:
        text = f.read()
    sections, current = {}, None
    for raw in text.split("\n"):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        if line.startswith("[") and line.endswith("]"):
            current = line[1:-1].strip()
            sections[current] = []
        elif current is not None:
            sections[current].append(line)
    defines = dict(tuple(p.strip() for p in l.split("=", 1)) for l in sections.get("Defines", []) if "=" in l)
    ok = True

    def expect(good, what):
        nonlocal ok
        print("%s: %s" % ("ok  " if good else "FAIL", what))
        ok = ok and good

    expect(defines.get("MODULE_TYPE") == "UEFI_DRIVER", "MODULE_TYPE UEFI_DRIVER (%s)" % defines.get("MODULE_TYPE"))
    expect(defines.get("BASE_NAME") == base_name, "BASE_NAME %s (%s)" % (base_name, defines.get("BASE_NAME")))
    expect(re.match(r"^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$", defines.get("FILE_GUID", ""))
           is not None, "FILE_GUID is a registry-format GUID (%s)" % defines.get("FILE_GUID"))
    expect(re.match(r"^0x0001000[5-9A-F]$", defines.get("INF_VERSION", "")) is not None, "INF_VERSION 0x00010005")
    for name in ("Binaries.X64", "Binaries.AARCH64"):
        entries = sections.get(name, [])
        expect(len(entries) == 1 and entries[0].startswith("PE32|"), "[%s] names one PE32 file %s" % (name, entries))
    entry = (sections.get("Binaries." + arch) or ["|"])[0].split("|")
    named = os.path.join(os.path.dirname(inf), entry[1]) if len(entry) > 1 else ""
    same = os.path.isfile(named) and open(named, "rb").read() == open(image, "rb").read()
    expect(same, "[Binaries.%s] %s is this build's %s" % (arch, named, os.path.basename(image)))
    return ok


def build_hint(argv):
    """Which firmware presets build what the arguments name: an AArch64 image
    (machine ARM64, EDK II arch AARCH64, a firmware-aa64 build folder) comes
    from firmware-aa64, an x64 one from firmware."""
    aa64 = any(a in ("ARM64", "AARCH64") or "aa64" in os.path.basename(os.path.normpath(a)) or "/firmware-aa64/" in a
               for a in argv[2:])
    x64 = any("AMD64" == a or "X64" == a or "/firmware/" in a for a in argv[2:]) or not aa64
    presets = [p for p, wanted in (("firmware", x64), ("firmware-aa64", aa64)) if wanted]
    return "build the %s first: %s" % (
        " and ".join("%s preset" % p for p in presets),
        " && ".join("cmake --preset %s && cmake --build --preset %s" % (p, p) for p in presets))


def main(argv):
    try:
        if len(argv) in (4, 5) and argv[1] == "pe":
            return 0 if check_pe(*argv[2:]) else 1
        if len(argv) >= 6 and argv[1] == "rom":
            return 0 if check_roms(argv[2], argv[3], argv[4], argv[5:]) else 1
        if len(argv) == 7 and argv[1] == "signed":
            return 0 if check_signed(*argv[2:]) else 1
        if len(argv) == 5 and argv[1] == "version":
            return 0 if check_version(*argv[2:]) else 1
        if len(argv) == 8 and argv[1] == "packed":
            return 0 if check_packed(*argv[2:]) else 1
        if len(argv) >= 4 and argv[1] == "size":
            return 0 if check_size(argv[2], argv[3:]) else 1
        if len(argv) == 5 and argv[1] == "named":
            return 0 if check_named(*argv[2:]) else 1
        if len(argv) in (5, 6) and argv[1] == "inf":
            return 0 if check_inf(*argv[2:]) else 1
        if len(argv) == 4 and argv[1] == "leaf":
            return 0 if check_leaf(argv[2], argv[3]) else 1
        if len(argv) == 4 and argv[1] == "strings":
            return 0 if check_strings(argv[2], argv[3]) else 1
    except (OSError, subprocess.CalledProcessError) as e:
        print("FAIL: %s (%s)" % (e, build_hint(argv)))
        return 1
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
