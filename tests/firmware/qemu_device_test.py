# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The VX5310 as a PCI device of QEMU (-device vx5310, built by
scripts/build-qemu.sh) in Debian's OVMF and AAVMF: no emulated board, the
platform's PCI bus driver enumerates the card, places its BARs and makes the
PCI I/O the driver uses. One boot a case:

  build                 scripts/build-qemu.sh (cached by its inputs); the
                        folder it prints is kept for the other cases
  disk BOARD REGBAR     x64: the driver loaded from disk binds the card through
                        the platform's PCI I/O, VxGopCheck passes, the GOP's
                        device path is the PCI path the firmware made; on the
                        64-bit board the 64-bit BARs lie above 4 GiB and the
                        screendump shows VxGopCheck's marker; the 32-bit board
                        leaves 800 x 600 alone, so its HDMI port 0 sends nothing
  disk-aa64             the same on AArch64 (virt, AAVMF, BARs where AAVMF puts them)
  rom ARCH              romfile= the compressed two-architecture option ROM,
                        nothing loaded from disk: the firmware starts the ROM's
                        image, it binds the card it came from, and the
                        firmware's console draws through it (on the screendump)
  secure-boot FIRMWARE ROM
                        Secure Boot enforced by one of Debian's firmware builds
                        (SECURE_BOOT_FIRMWARE: code, variables, machine),
                        romfile= a ROM signed with the snakeoil key or not,
                        compressed with both architectures or uncompressed; the
                        signed VxSecureBootCheck is the boot application. Where
                        db trusts the key it reads SecureBoot 1 and SetupMode 0
                        and shows whether the ROM's image ran: the signed one
                        binds the card, passes the GOP check and draws the
                        firmware's console; AAVMF refuses the unsigned one (no
                        image left, no GOP, nothing on the card's port, the boot
                        goes on), OVMF runs it. Where db holds only Microsoft's
                        keys the application is refused too, and the card's
                        screen shows whether the ROM's driver ran
  trace                 the trace image on the card: its serial log compares
                        identical with vxsim compare
  gone                  the card leaves the bus part-way through VxGopCheck
                        (qom-set of its fault property): the checks fail with
                        device errors, the firmware carries on
  vga                   QEMU's standard VGA beside the card: both GOPs draw

usage: qemu_device_test.py build QEMU_FILE
       qemu_device_test.py CASE [ARGS] QEMU_FILE X64_IMAGE_DIR AA64_IMAGE_DIR VXOPTIONROM VXSIM WORK_DIR
QEMU_FILE holds the folder of the built binaries (written by the build case).
Exit status: 0 pass, 1 fail, 77 skipped (no OVMF or AAVMF, not root, not CI).
"""

import copy
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qmp  # noqa: E402
import shell_test  # noqa: E402
import uefi_shell  # noqa: E402

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir))
DRIVER = "RuZovorOzu.efi"
GOPCHECK = os.path.join("gopcheck", "VxGopCheck.efi")
IDS = ("F0C5", "5310")
_SUMMARY = re.compile(r"^VXGOPCHECK SUMMARY passed=(\d+) failed=(\d+)\s*$", re.M)
_MARKER = re.compile(r"^VXGOPCHECK MARKER x=(\d+) y=(\d+) w=(\d+) h=(\d+) color=0x([0-9A-F]{6})\s*$", re.M)
_BAR = re.compile(r"^\s+BAR(\d): (32|64) bit (prefetchable )?memory at (0x[0-9a-f]+) \[(0x[0-9a-f]+)\]", re.M)
FOUR_GIB = 1 << 32
UNMAPPED = (1 << 64) - 1  # info pci's address of a BAR that does not decode


def device_platform(arch, qemu_dir):
    """The platform of uefi_shell with our QEMU binary."""
    platform = copy.copy(uefi_shell.PLATFORMS[arch])
    platform.qemu = os.path.join(qemu_dir, "qemu-system-x86_64" if arch == "x64" else "qemu-system-aarch64")
    return platform


def read_ppm(path):
    """(width, height, pixels) of a binary PPM, pixels as bytes RGB row by row."""
    with open(path, "rb") as f:
        data = f.read()
    magic, size, depth, pixels = data.split(b"\n", 3)
    width, height = map(int, size.split())
    if magic != b"P6" or depth != b"255" or len(pixels) < 3 * width * height:
        raise uefi_shell.ShellError("%s is no 8-bit PPM picture" % path)
    return width, height, pixels


def pixel(picture, x, y):
    width, _, pixels = picture
    at = 3 * (y * width + x)
    return tuple(pixels[at:at + 3])


class Machine:
    """One boot of a platform with the card and a QMP socket: the shell, and
    the machine protocol for screendumps, info pci and qom-set."""

    def __init__(self, work_dir, platform, images, device, extra=(), startup=None):
        os.makedirs(work_dir, exist_ok=True)
        self.work_dir = work_dir
        self.socket = os.path.join(work_dir, "qmp.sock")
        if os.path.exists(self.socket):
            os.unlink(self.socket)
        startup = startup or ["@echo -off", "fs0:", "echo VXT-READY"]
        args = ["-device", device, "-qmp", "unix:%s,server=on,wait=off" % self.socket] + list(extra)
        self.shell = uefi_shell.UefiShell(work_dir, images, startup, platform=platform, extra_args=args)
        self.qmp = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.qmp:
            self.qmp.close()
        self.shell.close()
        return False

    def boot(self):
        console = self.shell.boot("VXT-READY")
        self.qmp = qmp.Qmp(self.socket)
        return console

    def screendump(self, name, device=None):
        path = os.path.join(self.work_dir, name + ".ppm")
        args = {"filename": path}
        if device:
            args["device"] = device
        self.qmp.command("screendump", **args)
        return read_ppm(path)


def card_bars(info_pci):
    """The BARs of the VX5310 in info pci: {index: (bits, prefetchable, address, end)}."""
    block = info_pci.split("PCI device %s:%s" % (IDS[0].lower(), IDS[1]), 1)
    if len(block) < 2:
        return {}
    block = block[1].split("\n  Bus ", 1)[0]
    return {int(m.group(1)): (int(m.group(2)), bool(m.group(3)), int(m.group(4), 16), int(m.group(5), 16))
            for m in _BAR.finditer(block)}


def check_gopcheck(c, out, what):
    summary = _SUMMARY.search(out)
    return c.check(summary is not None and int(summary.group(1)) > 0 and summary.group(2) == "0"
                   and not re.search(r"^FAIL ", out, re.M), "%s: VxGopCheck passes" % what, out[-1500:])


def check_marker(c, machine, out, what, device=None):
    """The marker VxGopCheck leaves, seen on the screendump where it says."""
    m = _MARKER.search(out)
    if not c.check(m is not None, "%s: VxGopCheck names its marker" % what, out[-400:]):
        return
    x, y, w, h = (int(m.group(i)) for i in range(1, 5))
    color = tuple(bytes.fromhex(m.group(5)))
    picture = machine.screendump("marker", device)
    inside = pixel(picture, x + w // 2, y + h // 2) if picture[0] > x + w and picture[1] > y + h else None
    outside = pixel(picture, x - 4, y + h // 2) if picture[0] > x else None
    c.check(inside == color and outside != color,
            "%s: the screendump (%d x %d) shows the marker at (%d, %d) in its colour, upright, right pitch"
            % (what, picture[0], picture[1], x, y), "inside %r outside %r" % (inside, outside))


def check_bound(c, shell, what):
    rows = [r for r in shell_test_rows(shell.run("drivers")) if r[1] != "-"]
    return c.check(len(rows) == 1 and rows[0][1:] == ("1", "1"),
                   "%s: the driver manages one device with one child" % what, rows)


def shell_test_rows(drivers_output):
    """This driver's rows of `drivers`: (image, devices, children)."""
    found = []
    for line in drivers_output.split("\n"):
        m = shell_test._DRIVER_ROW.match(line)
        if m and m.group(8).startswith(shell_test.DRIVER_NAME):
            found.append((m.group(8).split()[-1], m.group(6), m.group(7)))
    return found


def check_gop_path(c, shell, what, frame_buffer=None):
    """The GOP's device path is the firmware's PCI path of the card plus the
    child's AcpiAdr node; its frame buffer (when given) is where the
    firmware placed BAR 0."""
    pci = shell.run("pci")
    m = re.search(r"^\s+(\w\w)\s+(\w\w)\s+(\w\w)\s+(\w\w) ==> Display Controller[^\n]*\n\s+Vendor %s Device %s"
                  % IDS, pci, re.M | re.I)
    if not c.check(m is not None, "%s: the firmware enumerated the card (pci)" % what, pci):
        return
    dev, fn = int(m.group(3), 16), int(m.group(4), 16)
    listed = shell.run("dh -p GraphicsOutput")
    handles = re.findall(r"^\s*([0-9A-F]+): .*AcpiAdr\(0x80010100\)", listed, re.M)
    if not c.check(len(handles) == 1, "%s: one GOP with the card's AcpiAdr" % what, listed):
        return
    out = shell.run("dh -v " + handles[0])
    want = r"^\s*PciRoot\(0x0\)/Pci\(0x%X,0x%X\)/AcpiAdr\(0x80010100\)\s*$" % (dev, fn)
    c.check(re.search(want, out, re.M | re.I) is not None,
            "%s: the GOP's device path is the firmware's PciRoot(0x0)/Pci(0x%X,0x%X) with the child's AcpiAdr"
            % (what, dev, fn), out[-600:])
    if frame_buffer is not None:
        base = re.search(r"Frame Buffer Base\.*: 0x([0-9A-F]+)", out)
        c.check(base is not None and int(base.group(1), 16) == frame_buffer,
                "%s: the GOP's frame buffer is BAR 0 where the firmware placed it (0x%X)" % (what, frame_buffer),
                base.group(0) if base else out[-600:])


# AArch64 virt places RAM from 1 GiB up, where the chip decodes its own video
# memory: with 512 MiB every buffer AAVMF hands out lies there, out of the DMA
# engine's reach, and the driver moves those Blts with the processor.
AA64_MEMORY = ["-m", "512"]


def run_disk(c, platform, fw_dir, work_dir, board, regbar):
    what = "%s %s board, %s MiB register BAR" % (platform.name, board, regbar)
    images = [os.path.join(fw_dir, DRIVER), os.path.join(fw_dir, GOPCHECK)]
    device = "vx5310,id=vx0,board=%s,regbar=%s" % (board, regbar)
    extra = AA64_MEMORY if platform.name == "aa64" else []
    with Machine(work_dir, platform, images, device, extra) as machine:
        machine.boot()
        shell = machine.shell
        out = shell.run("load " + DRIVER)
        c.check("Success" in out, "%s: load %s" % (what, DRIVER), out)
        shell.run("connect -r", timeout=120)
        check_bound(c, shell, what)
        bars = card_bars(machine.qmp.hmp("info pci"))
        # Asked once the driver enabled the card: AAVMF leaves decoding off until then.
        c.check(bool(bars) and all(address < UNMAPPED for _, _, address, _ in bars.values()),
                "%s: info pci shows the card's BARs placed" % what, bars)
        if board == "64bit":
            high = [i for i, (bits, _, address, _) in bars.items() if bits == 64 and address >= FOUR_GIB]
            c.check(sorted(high) == [0, 3] and bars[0][1],
                    "%s: the firmware placed both 64-bit BARs (video, prefetchable; registers) above 4 GiB" % what,
                    bars)
        regs = {"64bit": 3, "32bit": 1, "embedded": 2}[board]
        c.check(regs in bars and bars[regs][3] - bars[regs][2] + 1 == int(regbar) << 20,
                "%s: the register BAR is %s MiB" % (what, regbar), bars)
        out = shell.run("VxGopCheck.efi", timeout=180)
        check_gopcheck(c, out, what)
        # The screen first, before more shell output scrolls the console.
        if board == "32bit" or (board == "embedded" and regbar == "16"):
            # The 32-bit board leaves 800 x 600 to its own firmware; the
            # embedded board's HDMI block lies out of a 16 MiB BAR's reach:
            # HDMI port 0 sends nothing.
            picture = machine.screendump("nothing")
            c.check(picture[:2] == (640, 480) and pixel(picture, 5, 5) == (0, 0, 0),
                    "%s: HDMI port 0 sends nothing, the console shows QEMU's placeholder" % what, picture[:2])
        else:
            check_marker(c, machine, out, what)
        check_gop_path(c, shell, what, bars[0][2] if 0 in bars else -1)


def build_rom(c, vxoptionrom, images, path, extra=()):
    cmd = [vxoptionrom, "--vendor", "0x" + IDS[0], "--device", "0x" + IDS[1], "--compress", "-o", path]
    done = subprocess.run(cmd + list(extra) + images, capture_output=True, text=True)
    return c.check(done.returncode == 0, "vxoptionrom builds %s" % os.path.basename(path),
                   done.stdout + done.stderr)


def console_is_blue(picture):
    """Most of the screen in the firmware console's blue background (after cls 1)."""
    width, height, _ = picture
    samples = [pixel(picture, x, y) for x in range(0, width, 16) for y in range(0, height, 16)]
    blue = [p for p in samples if p[0] < 0x40 and p[1] < 0x40 and p[2] >= 0x80]
    return len(blue) > 0.8 * len(samples)


def run_rom(c, arch, qemu_dir, dirs, vxoptionrom, work_dir):
    platform = device_platform(arch, qemu_dir)
    what = "%s card ROM" % arch
    rom = os.path.join(work_dir, "card.rom")
    os.makedirs(work_dir, exist_ok=True)
    if not build_rom(c, vxoptionrom, [os.path.join(dirs["aa64"], DRIVER), os.path.join(dirs["x64"], DRIVER)], rom):
        return
    fw_dir = dirs[arch]
    startup = ["@echo -off", "echo VXT-STEP drivers-at-boot", "drivers", "fs0:", "echo VXT-READY"]
    with Machine(work_dir, platform, [os.path.join(fw_dir, GOPCHECK)], "vx5310,romfile=" + rom,
                 AA64_MEMORY if arch == "aa64" else [], startup=startup) as machine:
        console = machine.boot()
        rows = shell_test_rows(console.split("VXT-STEP drivers-at-boot\n", 1)[-1])
        c.check(len(rows) == 1 and rows[0][0].startswith("Offset(") and rows[0][1:] == ("1", "1"),
                "%s: at boot the firmware started the ROM's %s image, which manages the card with one child"
                % (what, arch), rows)
        shell = machine.shell
        check_gop_path(c, shell, what)
        shell.run("cls 1")
        c.check(console_is_blue(machine.screendump("console")),
                "%s: the firmware's console draws through the ROM's driver (cls 1 is blue on the screendump)" % what)
        out = shell.run("VxGopCheck.efi", timeout=180)
        check_gopcheck(c, out, what)


class SecureBootFirmware:
    """A Secure Boot capable firmware of Debian's packages as a case boots it:
    its code and variables, the machine, whether its db trusts the ovmf
    package's snakeoil certificate (which the tests sign with), and whether
    it verifies option ROM images (what the cases observe)."""

    def __init__(self, arch, code, vars_template, machine, trusts_snakeoil, verifies_roms):
        self.arch = arch
        self.code = code
        self.vars_template = vars_template
        self.machine = machine
        self.trusts_snakeoil = trusts_snakeoil
        self.verifies_roms = verifies_roms


_OVMF = uefi_shell.OVMF_DIR + "/"
_AAVMF = "/usr/share/AAVMF/"
_SMM = ["-machine", "q35,smm=on", "-global", "driver=cfi.pflash01,property=secure,value=on"]
# The 2 MiB build with SMM starts only without S3 (it prints nothing and
# hangs otherwise).
_SMM_2M = _SMM + ["-global", "ICH9-LPC.disable_s3=1"]
_VIRT = ["-machine", "virt", "-cpu", "cortex-a57"]
SECURE_BOOT_FIRMWARE = {
    # OVMF_CODE_4M.ms.fd and .snakeoil.fd are this file under other names.
    "x64": SecureBootFirmware("x64", _OVMF + "OVMF_CODE_4M.secboot.fd", _OVMF + "OVMF_VARS_4M.snakeoil.fd",
                              _SMM, True, False),
    "x64-ms": SecureBootFirmware("x64", _OVMF + "OVMF_CODE_4M.secboot.fd", _OVMF + "OVMF_VARS_4M.ms.fd",
                                 _SMM, False, False),
    "x64-2m-ms": SecureBootFirmware("x64", _OVMF + "OVMF_CODE.secboot.fd", _OVMF + "OVMF_VARS.ms.fd",
                                    _SMM_2M, False, False),
    # The build without SMM that the other x64 tests boot enforces Secure Boot too.
    "x64-nosmm": SecureBootFirmware("x64", _OVMF + "OVMF_CODE_4M.fd", _OVMF + "OVMF_VARS_4M.snakeoil.fd",
                                    ["-machine", "q35"], True, False),
    # AAVMF_CODE.ms.fd and .snakeoil.fd are AAVMF_CODE.fd under other names.
    "aa64": SecureBootFirmware("aa64", _AAVMF + "AAVMF_CODE.fd", _AAVMF + "AAVMF_VARS.snakeoil.fd", _VIRT,
                               True, True),
    "aa64-ms": SecureBootFirmware("aa64", _AAVMF + "AAVMF_CODE.fd", _AAVMF + "AAVMF_VARS.ms.fd", _VIRT,
                                  False, True),
}
# The card's ROM in a Secure Boot case: signed with the snakeoil key or not;
# the compressed two-architecture ROM, or the firmware's own image uncompressed.
SECURE_BOOT_ROMS = ("signed", "unsigned", "signed-uncompressed", "unsigned-uncompressed")
_NO_BOOT = "No bootable option or device was found"


def secure_boot_platform(firmware, qemu_dir):
    platform = copy.copy(device_platform(firmware.arch, qemu_dir))
    platform.code, platform.vars_template, platform.machine = firmware.code, firmware.vars_template, firmware.machine
    return platform


def secure_boot_rom(c, vxoptionrom, dirs, firmware, rom_kind, keys, path):
    signed, compressed = rom_kind.startswith("signed"), not rom_kind.endswith("uncompressed")
    images = [os.path.join(dirs[arch], DRIVER) for arch in (("aa64", "x64") if compressed else (firmware.arch,))]
    cmd = [vxoptionrom, "--vendor", "0x" + IDS[0], "--device", "0x" + IDS[1], "-o", path]
    done = subprocess.run(cmd + (["--compress"] if compressed else []) + (keys if signed else []) + images,
                          capture_output=True, text=True)
    return c.check(done.returncode == 0, "vxoptionrom builds the %s ROM" % rom_kind, done.stdout + done.stderr)


def run_secure_boot(c, name, rom_kind, qemu_dir, dirs, vxoptionrom, sign_script, work_dir):
    """One boot with Secure Boot enforced and romfile= a ROM, nothing of ours
    on disk but the signed VxSecureBootCheck as the boot application (no
    shell starts under Secure Boot). Where db trusts the snakeoil key, the
    application reads SecureBoot and SetupMode and reports what the firmware
    did with the ROM; where it does not, the firmware refuses the application
    too, and the card's screen tells whether the ROM's driver runs."""
    import secureboot_test  # noqa: E402 (its keys)
    firmware = SECURE_BOOT_FIRMWARE[name]
    platform = secure_boot_platform(firmware, qemu_dir)
    signed = rom_kind.startswith("signed")
    trusted = signed and firmware.trusts_snakeoil
    runs = trusted or not firmware.verifies_roms
    what = "Secure Boot %s, %s ROM" % (name, rom_kind)
    os.makedirs(work_dir, exist_ok=True)
    keys = ["--key", secureboot_test.SNAKEOIL_KEY, "--cert", secureboot_test.SNAKEOIL_CERT,
            "--passin", secureboot_test.SNAKEOIL_PASSIN]
    rom = os.path.join(work_dir, "card.rom")
    if not secure_boot_rom(c, vxoptionrom, dirs, firmware, rom_kind, keys, rom):
        return
    fat = os.path.join(work_dir, "fat")
    uefi_shell.prepare_fat(fat, [], [])
    os.makedirs(os.path.join(fat, "EFI", "BOOT"))
    app = os.path.join(fat, "EFI", "BOOT", "BOOTX64.EFI" if firmware.arch == "x64" else "BOOTAA64.EFI")
    check_app = os.path.join(dirs[firmware.arch], "secureboot", "VxSecureBootCheck.efi")
    done = subprocess.run([sign_script] + keys + ["--output", app, check_app], capture_output=True, text=True)
    if not c.check(done.returncode == 0, "scripts/sign.sh signs VxSecureBootCheck", done.stdout + done.stderr):
        return
    extra = ["-device", "vx5310,romfile=" + rom] + (AA64_MEMORY if firmware.arch == "aa64" else [])
    end = re.compile(r"^VXSB DONE\s*$" if firmware.trusts_snakeoil else _NO_BOOT, re.M)
    text, picture = boot_until(platform, fat, work_dir, extra, end)
    if not c.check(end.search(text) is not None, "%s: the boot ran to its end (%s)" % (what, end.pattern),
                   text[-1500:]):
        return
    shows_nothing = picture[:2] == (640, 480) and pixel(picture, 5, 5) == (0, 0, 0)
    if not firmware.trusts_snakeoil:
        # Nothing of ours may run: the enforcement shows as the refused application.
        c.check(re.search(r"failed to load Boot\d+ .*: Access Denied", text) is not None and "VXSB" not in text,
                "%s: Secure Boot is enforced: the application signed with a key outside db is refused" % what,
                text[-1500:])
        if runs:
            lit = any(pixel(picture, x, y) != (0, 0, 0) for x in range(0, picture[0], 2) for y in range(0, 64))
            c.check(not shows_nothing and lit,
                    "%s: the ROM's driver runs nonetheless: the card shows the firmware's console (%d x %d)"
                    % (what, picture[0], picture[1]))
        else:
            c.check(shows_nothing, "%s: the ROM is refused: the card's HDMI port 0 sends nothing (QEMU's "
                    "placeholder on the screendump), the firmware carries on to its boot options" % what,
                    picture[:2])
        return
    c.check(re.search(r"^VXSB secure-boot 1\s*$", text, re.M) is not None
            and re.search(r"^VXSB setup-mode 0\s*$", text, re.M) is not None,
            "%s: the firmware enforces Secure Boot (SecureBoot 1, SetupMode 0)" % what, text[-1500:])
    images = re.search(r"^VXSB rom-images loaded=(\d+) drivers=(\d+)\s*$", text, re.M)
    summary = _SUMMARY.search(text)
    if runs:
        c.check(images is not None and images.groups() == ("1", "1"),
                "%s: the firmware started the ROM's image, a driver" % what
                + ("" if trusted else ", although unsigned: this firmware does not verify option ROM images"),
                images.group(0) if images else text[-1500:])
        c.check(summary is not None and int(summary.group(1)) > 0 and summary.group(2) == "0"
                and re.search(r"^VXSB gopcheck EFI_SUCCESS\s*$", text, re.M) is not None,
                "%s: the ROM's driver binds the card and passes the GOP check" % what, text[-1500:])
        c.check(console_is_blue(picture),
                "%s: the firmware's console draws through it (blue on the card's screendump)" % what)
    else:
        before = text.split("VXSB START", 1)[0]
        c.check(images is not None and images.groups() == ("0", "0"),
                "%s: the firmware refuses the ROM's image: none is left loaded, no driver runs from it" % what,
                images.group(0) if images else text[-1500:])
        c.check(re.search(r"^FAIL find-gop .*bound to no driver", text, re.M) is not None
                and re.search(r"^VXSB gopcheck EFI_NOT_FOUND\s*$", text, re.M) is not None,
                "%s: the card has no driver and no GOP" % what, text[-1500:])
        c.check(shows_nothing and "Security Violation" not in before and "Access Denied" not in before,
                "%s: the card's HDMI port 0 sends nothing (QEMU's placeholder); the firmware says nothing of the "
                "refusal on its console and carries on to the boot application" % what, picture[:2])


def boot_until(platform, fat, work_dir, extra, pattern, budget=200):
    """Boots without a shell until pattern shows on the serial console,
    takes a screendump of the card, then stops the machine; returns the
    console and the picture (None when the pattern never showed)."""
    os.makedirs(work_dir, exist_ok=True)
    vars_file = os.path.join(work_dir, os.path.basename(platform.vars_template))
    with open(platform.vars_template, "rb") as src, open(vars_file, "wb") as dst:
        dst.write(src.read())
    log_path = os.path.join(work_dir, "console.log")
    socket = os.path.join(work_dir, "qmp.sock")
    if os.path.exists(socket):
        os.unlink(socket)
    extra = list(extra) + ["-qmp", "unix:%s,server=on,wait=off" % socket]
    cmd = uefi_shell.qemu_command(fat, vars_file, ["-display", "none", "-monitor", "none", "-serial", "stdio"],
                                  platform, extra)
    picture = None
    with open(log_path, "wb") as log:
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                preexec_fn=uefi_shell._die_with_parent)
        deadline = time.monotonic() + budget
        try:
            while time.monotonic() < deadline and proc.poll() is None:
                if pattern.search(uefi_shell.clean_log(log_path)):
                    with qmp.Qmp(socket) as machine:
                        path = os.path.join(work_dir, "screen.ppm")
                        machine.command("screendump", filename=path)
                    picture = read_ppm(path)
                    break
                time.sleep(0.5)
        finally:
            proc.kill()
            proc.wait()
    return uefi_shell.clean_log(log_path), picture


def run_gone(c, qemu_dir, dirs, work_dir):
    """A fault-free connect and VxGopCheck count the card's accesses; the
    second run loses the card two thirds of the way through them."""
    platform = device_platform("x64", qemu_dir)
    fw_dir = dirs["x64"]
    images = [os.path.join(fw_dir, DRIVER), os.path.join(fw_dir, GOPCHECK)]
    with Machine(work_dir, platform, images, "vx5310,id=vx0") as machine:
        machine.boot()
        shell, q = machine.shell, machine.qmp
        shell.run("load " + DRIVER)
        shell.run("connect -r", timeout=120)
        before = q.command("qom-get", path="vx0", property="accesses")
        check_gopcheck(c, shell.run("VxGopCheck.efi", timeout=180), "gone: the first run")
        during = q.command("qom-get", path="vx0", property="accesses") - before
        gone = "gone-after:%d" % (during * 2 // 3)
        q.command("qom-set", path="vx0", property="fault", value=gone)
        c.check(q.command("qom-get", path="vx0", property="fault") == gone, "gone: the card takes " + gone)
        out = shell.run("VxGopCheck.efi", timeout=180)
        fails = re.findall(r"^FAIL (\S+) (.*)$", out, re.M)
        c.check(bool(fails) and all("EFI_DEVICE_ERROR" in text or check == "find-gop" for check, text in fails),
                "%s: the checks after the card left fail with EFI_DEVICE_ERROR" % gone, out[-1500:])
        c.check(q.command("qom-get", path="vx0", property="fault") == "gone", "gone: the card left the bus")
        out = shell.run("pci")
        c.check("Vendor %s Device %s" % IDS not in out and "Host/PCI bridge" in out,
                "gone: the card answers no configuration cycle any more, the rest of the bus does", out)
        out = shell.run("drivers")
        c.check("PCI Bus Driver" in out, "gone: the firmware carries on (the shell and its drivers answer)",
                out[-300:])


def run_vga(c, qemu_dir, dirs, work_dir):
    """QEMU's standard VGA beside the card, as a server's management
    controller has one: OVMF's own driver draws on it, ours on the card."""
    platform = device_platform("x64", qemu_dir)
    fw_dir = dirs["x64"]
    images = [os.path.join(fw_dir, DRIVER), os.path.join(fw_dir, GOPCHECK)]
    with Machine(work_dir, platform, images, "vx5310,id=vx0", extra=["-device", "VGA,id=vga0"]) as machine:
        machine.boot()
        shell = machine.shell
        shell.run("load " + DRIVER)
        shell.run("connect -r", timeout=120)
        check_bound(c, shell, "vga")
        out = shell.run("dh -p GraphicsOutput")
        c.check(len(re.findall(r"GraphicsOutput\(GraphicsOutput\) DevicePath\([^\n]*AcpiAdr", out)) == 2,
                "vga: two display GOPs (beside the console splitter's), the standard VGA's and the card's", out)
        out = shell.run("VxGopCheck.efi", timeout=180)
        check_gopcheck(c, out, "vga")
        check_marker(c, machine, out, "vga: the card", device="vx0")
        shell.run("cls 1")
        c.check(console_is_blue(machine.screendump("vga", "vga0")),
                "vga: the firmware's console draws on the standard VGA too (cls 1 is blue there)")


def run_trace(c, qemu_dir, dirs, vxsim, work_dir):
    """The trace image's serial log, driven by VxGopCalls, against the simulator."""
    import emuboard_trace_test  # noqa: E402 (its parsing and vxsim compare)
    platform = device_platform("x64", qemu_dir)
    fw_dir = dirs["x64"]
    images = [os.path.join(fw_dir, "RuZovorOzuTrace.efi"), os.path.join(fw_dir, "emuboard", "VxGopCalls.efi")]
    startup = ["@echo -off", "fs0:", "load -nc RuZovorOzuTrace.efi", "echo VXT-TRACE healthy",
               "VxGopCalls connect", "VxGopCalls draw", "VxGopCalls disconnect", "echo VXT-TRACE end",
               "echo VXT-READY"]
    with Machine(work_dir, platform, images, "vx5310", startup=startup) as machine:
        console = machine.boot()
    text = emuboard_trace_test.split_runs(console).get("healthy", "")
    calls = re.findall(r"^vxgopcalls (\S+) (\S+)$", text, re.M)
    c.check(len(calls) > 2 and calls[0][0] == "connect" and calls[-1][0] == "disconnect"
            and all(status == "EFI_SUCCESS" for _, status in calls),
            "trace: VxGopCalls connect, draw and disconnect on the card succeed", text[-1500:])
    status, out = emuboard_trace_test.compare(vxsim, work_dir, "healthy", text)
    m = emuboard_trace_test._IDENTICAL.search(out)
    c.check(status == 0 and m is not None and int(m.group(1)) > 500,
            "trace: the trace image's log on the card is identical to the simulated board's", out)


def main(argv):
    if len(argv) == 3 and argv[1] == "build":
        env = dict(os.environ)
        done = subprocess.run(["bash", os.path.join(ROOT, "scripts", "build-qemu.sh")], stdout=subprocess.PIPE,
                              text=True, env=env)
        lines = done.stdout.strip().split("\n")
        if done.returncode != 0 or not os.path.isdir(lines[-1]):
            print("FAIL: scripts/build-qemu.sh failed (%d)" % done.returncode)
            return 1
        os.makedirs(os.path.dirname(os.path.abspath(argv[2])), exist_ok=True)
        with open(argv[2], "w") as f:
            f.write(lines[-1] + "\n")
        print("ok  : QEMU with the VX5310 device in %s" % lines[-1])
        return 0
    if len(argv) < 8:
        sys.exit(__doc__)
    case, args = argv[1], argv[2:-6]
    qemu_file, x64_dir, aa64_dir, vxoptionrom, vxsim, work_dir = argv[-6:]
    with open(qemu_file) as f:
        qemu_dir = f.read().strip()
    dirs = {"x64": x64_dir, "aa64": aa64_dir}
    c = uefi_shell.Checks()

    def run():
        if case == "disk":
            run_disk(c, device_platform("x64", qemu_dir), x64_dir, work_dir, args[0], args[1])
        elif case == "disk-aa64":
            run_disk(c, device_platform("aa64", qemu_dir), aa64_dir, work_dir, "64bit", "32")
        elif case == "rom":
            run_rom(c, args[0], qemu_dir, dirs, vxoptionrom, work_dir)
        elif case == "secure-boot":
            run_secure_boot(c, args[0], args[1], qemu_dir, dirs, vxoptionrom,
                            os.path.join(ROOT, "scripts", "sign.sh"), work_dir)
        elif case == "gone":
            run_gone(c, qemu_dir, dirs, work_dir)
        elif case == "vga":
            run_vga(c, qemu_dir, dirs, work_dir)
        elif case == "trace":
            run_trace(c, qemu_dir, dirs, vxsim, work_dir)
        else:
            sys.exit("unknown case %r\n%s" % (case, __doc__))
        return c

    if case == "secure-boot":
        if len(args) != 2 or args[0] not in SECURE_BOOT_FIRMWARE or args[1] not in SECURE_BOOT_ROMS:
            sys.exit("secure-boot takes one of %s and one of %s\n%s"
                     % (", ".join(SECURE_BOOT_FIRMWARE), ", ".join(SECURE_BOOT_ROMS), __doc__))
        platform = secure_boot_platform(SECURE_BOOT_FIRMWARE[args[0]], qemu_dir)
    else:
        platform = device_platform("aa64" if case.endswith("aa64") or args[:1] == ["aa64"] else "x64", qemu_dir)
    status = uefi_shell.platform_status(platform)
    if status is not None:
        return status
    os.makedirs(work_dir, exist_ok=True)
    started = time.monotonic()
    status = uefi_shell.run_checks(run, work_dir)
    print("took %.0f s" % (time.monotonic() - started))
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
