# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Signed images in firmware that enforces Secure Boot: Debian's
OVMF_CODE_4M.secboot.fd with a copy of OVMF_VARS_4M.snakeoil.fd, whose
databases trust the snakeoil test certificate of the ovmf package.

No shell starts there, so the test boots our VxSecureBootCheck.efi (signed)
as \\EFI\\BOOT\\BOOTX64.EFI; it loads the images beside it and reports on the
serial console: the unsigned driver, a signed one with one byte changed and
one signed with another key (made here with OpenSSL) are refused; the signed
driver loads, binds the signed emulated board and passes the GOP check.
Images are signed with scripts/sign.sh, the documented command. The signed
image of an uncompressed option ROM that vxoptionrom built, cut out of the ROM
as the PCI bus driver hands it to the loader (ROM padding and all), passes the
firmware's signature check too.

usage: secureboot_test.py IMAGE_DIR SIGN_SCRIPT VXOPTIONROM WORK_DIR
Exit status: 0 pass, 1 fail, 77 skipped (no QEMU or OVMF, not root, not CI).
"""

import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_image  # noqa: E402
import uefi_shell  # noqa: E402

SNAKEOIL_KEY = "/usr/share/ovmf/PkKek-1-snakeoil.key"
SNAKEOIL_CERT = "/usr/share/ovmf/PkKek-1-snakeoil.pem"
SNAKEOIL_PASSIN = "pass:snakeoil"
SECBOOT = uefi_shell.Platform(
    uefi_shell.QEMU, os.path.join(uefi_shell.OVMF_DIR, "OVMF_CODE_4M.secboot.fd"),
    os.path.join(uefi_shell.OVMF_DIR, "OVMF_VARS_4M.snakeoil.fd"),
    ["-machine", "q35,smm=on", "-global", "driver=cfi.pflash01,property=secure,value=on"],
    lambda d: ["-drive", "format=raw,file=fat:rw:" + d], uefi_shell.INSTALL_LINE)
IMAGES = {
    "app": "secureboot/VxSecureBootCheck.efi",
    "driver": "RuZovorOzu.efi",
    "board": "emuboard/VxEmuBoard.efi",
}
REFUSED = ("EFI_SECURITY_VIOLATION", "EFI_ACCESS_DENIED")
BOOT_BUDGET = 240


def run_tool(cmd):
    done = subprocess.run(cmd, capture_output=True, text=True)
    if done.returncode != 0:
        raise uefi_shell.ShellError("%s failed (%d):\n%s%s" % (" ".join(cmd), done.returncode, done.stdout,
                                                              done.stderr))
    return done.stdout


def pe_text_offset(path):
    """File offset of the first section's raw data (the code)."""
    with open(path, "rb") as f:
        data = f.read()
    pe = int.from_bytes(data[0x3C:0x40], "little")
    optional_size = int.from_bytes(data[pe + 20:pe + 22], "little")
    section = pe + 24 + optional_size
    return int.from_bytes(data[section + 20:section + 24], "little")


def prepare(image_dir, sign_script, vxoptionrom, work_dir):
    """The FAT folder: the signed app as BOOTX64.EFI, the signed board, and
    the driver signed, unsigned, tampered and signed with another key."""
    fat = os.path.join(work_dir, "fat")
    keys = os.path.join(work_dir, "keys")
    for d in (fat, keys):
        if os.path.isdir(d):
            shutil.rmtree(d)
    os.makedirs(os.path.join(fat, "EFI", "BOOT"))
    os.makedirs(keys)
    other_key, other_cert = os.path.join(keys, "other.key"), os.path.join(keys, "other.pem")
    run_tool(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj",
              "/CN=RuZovorOzu test key that no firmware trusts", "-keyout", other_key, "-out", other_cert])

    def sign(image, output, key=SNAKEOIL_KEY, cert=SNAKEOIL_CERT, passin=SNAKEOIL_PASSIN):
        cmd = [sign_script, "--key", key, "--cert", cert, "--output", output, image]
        if passin:
            cmd[1:1] = ["--passin", passin]
        run_tool(cmd)

    src = {name: os.path.join(image_dir, path) for name, path in IMAGES.items()}
    sign(src["app"], os.path.join(fat, "EFI", "BOOT", "BOOTX64.EFI"))
    sign(src["board"], os.path.join(fat, "VxEmuBoard.efi"))
    sign(src["driver"], os.path.join(fat, "RuZovorOzu.efi"))
    shutil.copy(src["driver"], os.path.join(fat, "RuZovorOzuUnsigned.efi"))
    sign(src["driver"], os.path.join(fat, "RuZovorOzuOtherKey.efi"), other_key, other_cert, None)
    with open(os.path.join(fat, "RuZovorOzu.efi"), "rb") as f:
        tampered = bytearray(f.read())
    at = pe_text_offset(os.path.join(fat, "RuZovorOzu.efi")) + 0x40
    tampered[at] ^= 0x01
    with open(os.path.join(fat, "RuZovorOzuTampered.efi"), "wb") as f:
        f.write(tampered)
    rom = os.path.join(work_dir, "signed.rom")
    run_tool([vxoptionrom, "--vendor", "0xF0C5", "--device", "0x5310", "--key", SNAKEOIL_KEY, "--cert",
              SNAKEOIL_CERT, "--passin", SNAKEOIL_PASSIN, "-o", rom, src["driver"]])
    with open(rom, "rb") as f:
        from_rom = check_image.rom_image_bytes(f.read(), 0)
    with open(os.path.join(fat, "RuZovorOzuFromRom.efi"), "wb") as f:
        f.write(from_rom)
    return fat


def boot(fat, work_dir):
    """Boots the firmware; returns the console text once the machine is off."""
    vars_file = os.path.join(work_dir, os.path.basename(SECBOOT.vars_template))
    shutil.copy(SECBOOT.vars_template, vars_file)
    log_path = os.path.join(work_dir, "console.log")
    cmd = uefi_shell.qemu_command(fat, vars_file, ["-display", "none", "-monitor", "none", "-serial", "stdio"],
                                  SECBOOT)
    with open(log_path, "wb") as log:
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                preexec_fn=uefi_shell._die_with_parent)
        try:
            proc.wait(BOOT_BUDGET)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            raise uefi_shell.ShellError("the machine was still running after %d s" % BOOT_BUDGET)
    return uefi_shell.clean_log(log_path)


def run(image_dir, sign_script, vxoptionrom, work_dir):
    c = uefi_shell.Checks()
    fat = prepare(image_dir, sign_script, vxoptionrom, work_dir)
    text = boot(fat, work_dir)
    c.check("VXSB START" in text and "VXSB DONE" in text,
            "the firmware booted the signed check application, which ran to its end", text[-1500:])
    c.check(re.search(r"^VXSB secure-boot 1\s*$", text, re.M) is not None
            and re.search(r"^VXSB setup-mode 0\s*$", text, re.M) is not None,
            "the firmware enforces Secure Boot (SecureBoot variable 1, SetupMode 0)")
    for case, what in (("unsigned", "the unsigned driver"), ("tampered", "a signed driver with one byte changed"),
                       ("other-key", "a driver signed with a key the firmware does not trust")):
        m = re.search(r"^VXSB refuse %s load=(\S+) start=(\S+) bindings-added=(-?\d+)\s*$" % case, text, re.M)
        c.check(m is not None and m.group(1) in REFUSED and m.group(2) == "EFI_NOT_STARTED"
                and m.group(3) == "0", "%s is refused (%s), never runs" % (what, m.group(1) if m else "no line"),
                m.group(0) if m else "")
    m = re.search(r"^VXSB verify rom-image load=(\S+)\s*$", text, re.M)
    c.check(m is not None and m.group(1) == "EFI_SUCCESS",
            "the signed image of an uncompressed option ROM, as firmware reads it out, passes the signature check",
            m.group(0) if m else "")
    for case, what in (("board", "the signed emulated board"), ("driver", "the signed driver")):
        m = re.search(r"^VXSB accept %s load=(\S+) start=(\S+)\s*$" % case, text, re.M)
        c.check(m is not None and m.group(1) == "EFI_SUCCESS" and m.group(2) == "EFI_SUCCESS",
                "%s loads and starts" % what, m.group(0) if m else "")
    m = re.search(r"^VXSB connect (\S+) bound=(\d) by=(\S+)\s*$", text, re.M)
    c.check(m is not None and m.group(1) == "EFI_SUCCESS" and m.group(2) == "1" and m.group(3) == "loaded-driver",
            "the signed driver binds the emulated board", m.group(0) if m else "")
    summary = re.search(r"^VXGOPCHECK SUMMARY passed=(\d+) failed=(\d+)\s*$", text, re.M)
    fails = re.findall(r"^FAIL .*$", text, re.M)
    c.check(summary is not None and int(summary.group(1)) > 0 and summary.group(2) == "0" and not fails
            and re.search(r"^VXSB gopcheck EFI_SUCCESS\s*$", text, re.M) is not None,
            "the signed driver passes the GOP check", "\n".join(fails) or (summary.group(0) if summary else ""))
    return c


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    image_dir, sign_script, vxoptionrom, work_dir = sys.argv[1:]
    status = uefi_shell.platform_status(SECBOOT)
    if status is not None:
        return status
    missing = [p for p in (SNAKEOIL_KEY, SNAKEOIL_CERT) if not os.path.exists(p)]
    missing += [t for t in ("sbsign", "sbverify", "openssl") if shutil.which(t) is None]
    missing += [p for p in IMAGES.values() if not os.path.exists(os.path.join(image_dir, p))]
    if missing:
        print("FAIL: missing %s (the ovmf and sbsigntool packages, and the firmware preset's images)"
              % ", ".join(missing))
        return 1
    foreign = uefi_shell.foreign_pci_ids(image_dir)
    if foreign:
        print("FAIL: " + foreign)
        return 1
    os.makedirs(work_dir, exist_ok=True)
    started = time.monotonic()
    status = uefi_shell.run_checks(lambda: run(image_dir, sign_script, vxoptionrom, work_dir), work_dir)
    print("took %.0f s" % (time.monotonic() - started))
    return status


if __name__ == "__main__":
    sys.exit(main())
