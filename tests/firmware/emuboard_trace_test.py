# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The trace image on the emulated board, compared with the simulator: one
boot of OVMF with VxEmuBoard.efi and RuZovorOzuTrace.efi, three runs of the
driver on the board, each one connect, the calls of VxGopCalls and a
disconnect, with the serial console captured (and the shell's drivers,
which lists the trace image by its own name):

  healthy      connect, SetMode(0), one Blt of each operation: vxsim compare
               finds the simulated board doing the same
  phy-from:3   the emulated board's HDMI PHYs lock from their third attempt
               (the simulated ones at once; the driver gives up after two, so
               Start fails): the first difference is the PHY lock read, and
               the report names the port and what the PHY did not do
  regbar=16    a 16 MiB register BAR on both: identical again

and the healthy capture cut short or with a character lost is refused with
exit status 2 and the line where the log went wrong.

usage: emuboard_trace_test.py IMAGE_DIR VXSIM WORK_DIR
IMAGE_DIR is a firmware build's efi/ folder (RuZovorOzuTrace.efi,
emuboard/VxEmuBoard.efi, emuboard/VxBoardCtl.efi, emuboard/VxGopCalls.efi).
Exit status: 0 pass, 1 fail, 77 skipped (no QEMU or OVMF, not root, not CI).
"""

import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import uefi_shell  # noqa: E402

IMAGES = ("RuZovorOzuTrace.efi", os.path.join("emuboard", "VxEmuBoard.efi"),
          os.path.join("emuboard", "VxBoardCtl.efi"), os.path.join("emuboard", "VxGopCalls.efi"))
# Name, the board's settings before the run, VxGopCalls verbs, vxsim's board options.
RUNS = (
    ("healthy", None, ("connect", "draw", "disconnect"), []),
    ("phy-from-3", "fault=phy-from:3", ("connect", "disconnect"), []),
    ("regbar-16", "regbar=16 fault=none", ("connect", "draw", "disconnect"), ["--regbar", "16"]),
)
# Supported, Start, SetMode, four Blts, Stop of the child, Stop of the controller.
DRAW_PHASES = 9
_RECORD = re.compile(r"^(\d+) ((?:cfg|reg|pcie|vram|bus) [RW] 0x[0-9a-f]+ 0x[0-9a-f]+(?: x\d+)?|# .*)$")
_IDENTICAL = re.compile(r"^identical: (\d+) accesses in (\d+) phases$", re.M)


def startup_lines():
    lines = ["@echo -off", "fs0:", "load VxEmuBoard.efi", "load -nc RuZovorOzuTrace.efi", "echo VXT-DRIVERS",
             "drivers", "echo VXT-DRIVERS-END"]
    for name, settings, verbs, _ in RUNS:
        if settings:
            lines.append("VxBoardCtl set " + settings)
        lines.append("echo VXT-TRACE " + name)
        lines += ["VxGopCalls " + verb for verb in verbs]
    lines += ["echo VXT-TRACE end", "echo VXT-READY"]
    return lines


def split_runs(console):
    """The console between the run markers, as {name: text}."""
    parts = re.split(r"^VXT-TRACE (\S+)\n", console, flags=re.M)
    return {parts[i]: parts[i + 1] for i in range(1, len(parts) - 1, 2)}


def compare(vxsim, work_dir, name, text, options=()):
    path = os.path.join(work_dir, name + ".log")
    with open(path, "w") as f:
        f.write(text)
    proc = subprocess.run([vxsim, "compare"] + list(options) + [path], capture_output=True, text=True, timeout=120)
    return proc.returncode, proc.stdout + proc.stderr


def damaged_logs(text):
    """The healthy log cut inside its SetMode phase, and with one character
    of an access line lost: (name, text, line number compare must name)."""
    lines = text.split("\n")
    records = [i for i, line in enumerate(lines) if _RECORD.match(line)]
    setmode = next(i for i in records if _RECORD.match(lines[i]).group(2).startswith("# SetMode"))
    accesses = [i for i in records if i > setmode and not _RECORD.match(lines[i]).group(2).startswith("#")]
    cut = accesses[10]
    garbled = list(lines)
    target = accesses[20]
    garbled[target] = garbled[target].replace(" 0x", " 0", 1)
    next_record = next(i for i in records if i > target)
    return (("cut", "\n".join(lines[:cut + 1]) + "\n", cut + 1),
            ("garbled", "\n".join(garbled), next_record + 1))


DOC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "bring-up.md")


def doc_example(command):
    """The output docs/bring-up.md shows for '$ vxsim compare LOG', up to the
    next blank line, without the page's indent."""
    with open(DOC) as f:
        text = f.read()
    m = re.search(r"^    \$ " + re.escape(command) + r"\n((?:    .*\n)+)", text, re.M)
    return "".join(line[4:] + "\n" for line in m.group(1).rstrip("\n").split("\n")) if m else None


def doc_refusals():
    """The 'vxsim compare: board.log: ...' lines docs/bring-up.md shows, without the log's name."""
    with open(DOC) as f:
        return re.findall(r"^    vxsim compare: board\.log: (line .*)$", f.read(), re.M)


def run(image_dir, vxsim, work_dir):
    c = uefi_shell.Checks()
    images = [os.path.join(image_dir, p) for p in IMAGES]
    with uefi_shell.UefiShell(work_dir, images, startup_lines(), budget=200) as shell:
        console = shell.boot("VXT-READY")
        shell.shutdown()
    listed = console.split("VXT-DRIVERS\n", 1)[-1].split("VXT-DRIVERS-END", 1)[0]
    c.check(re.search(r"^\s*[0-9A-F]+ .* VXGPU Video Driver \(trace\)\s", listed, re.M) is not None,
            "drivers lists the trace image as VXGPU Video Driver (trace)", listed[-1500:])
    runs = split_runs(console)
    for name, _, verbs, _ in RUNS:
        text = runs.get(name, "")
        calls = re.findall(r"^vxgopcalls (\S+) (\S+)$", text, re.M)
        # The driver gives up on a PHY that has not locked by its second attempt.
        connect = "EFI_NOT_FOUND" if name == "phy-from-3" else "EFI_SUCCESS"
        c.check([call for call, _ in calls][:1] == ["connect"] and calls[0][1] == connect
                and all(status == "EFI_SUCCESS" for _, status in calls[1:]) and calls[-1][0] == "disconnect",
                "%s: VxGopCalls %s on the emulated board: connect %s, the rest EFI_SUCCESS"
                % (name, " ".join(verbs), connect), text[-1500:])
    # The failed connect in words: the step, the status, and the PHY that locks late.
    text = runs.get("phy-from-3", "")
    c.check(re.search(r"^vxgopcalls: ConnectController of the VX5310 failed: EFI_NOT_FOUND\. No driver took the "
                      r"controller: .* The emulated board: phy-from:3: an HDMI PHY locks only from attempt 3 on; "
                      r"HDMI port 0 sends nothing: .*\.$",
                      text, re.M) is not None,
            "phy-from:3: VxGopCalls says which step failed, its status and what the board did", text[-1500:])

    status, out = compare(vxsim, work_dir, "healthy", runs.get("healthy", ""))
    m = _IDENTICAL.search(out)
    c.check(status == 0 and m is not None and int(m.group(1)) > 500 and int(m.group(2)) == DRAW_PHASES,
            "healthy: the trace of connect, SetMode, one Blt of each operation and disconnect is identical "
            "to the simulated board's (%d phases)" % DRAW_PHASES, out)
    c.check(doc_example("vxsim compare healthy.log") == out,
            "docs/bring-up.md shows this run's report of the healthy board",
            "the page shows %r, the run printed %r" % (doc_example("vxsim compare healthy.log"), out))

    status, out = compare(vxsim, work_dir, "phy-from-3", runs.get("phy-from-3", ""))
    c.check(doc_example("vxsim compare phy-from-3.log") == out,
            "docs/bring-up.md shows this run's report of the PHY that locks late",
            "the page shows:\n%s\nthe run printed:\n%s" % (doc_example("vxsim compare phy-from-3.log"), out))
    c.check(status == 1 and re.search(r"^different: phase 2 of 2 \(Start, log line \d+\), access \d+$", out, re.M)
            and re.search(r"^  seen      reg R 0x01000410 0x[0-9a-f]{8}  # HDMI_PHY_LOCK_STATUS_REG port 0  "
                          r"\(log line \d+\)$", out, re.M)
            and re.search(r"^  PHY lock of port 0 never set: the board's HDMI PHY did not lock at band \d$", out, re.M),
            "phy-from:3 on the emulated board only: the first difference is port 0's PHY lock read in Start, "
            "named with the band that did not lock", out)

    status, out = compare(vxsim, work_dir, "regbar-16", runs.get("regbar-16", ""), ["--regbar", "16"])
    m = _IDENTICAL.search(out)
    c.check(status == 0 and m is not None and int(m.group(2)) == DRAW_PHASES,
            "regbar=16 on both: identical again", out)
    status, out = compare(vxsim, work_dir, "regbar-16-as-32", runs.get("regbar-16", ""))
    c.check(status == 1 and re.search(r"^different: phase 2 of 9 \(Start", out, re.M)
            and "the board's register BAR is 16 MiB (compare with --regbar 16)" in out,
            "the 16 MiB BAR's trace compared with a 32 MiB BAR: the report asks for --regbar 16", out)

    try:
        damaged = damaged_logs(runs.get("healthy", ""))
    except (StopIteration, IndexError):
        damaged = ()
    c.check(len(damaged) == 2, "the healthy capture holds a SetMode phase to damage", runs.get("healthy", "")[-800:])
    refusals = []
    for name, text, line in damaged:
        status, out = compare(vxsim, work_dir, name, text)
        c.check(status == 2 and ("line %d: " % line) in out,
                "a %s log is refused with exit status 2 and its line %d" % (name, line), out)
        refusals.append(out.split(".log: ", 1)[-1].strip())
    c.check(sorted(doc_refusals()) == sorted(refusals),
            "docs/bring-up.md shows the refusals of these runs", "page %r, runs %r" % (doc_refusals(), refusals))
    return c


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    image_dir, vxsim, work_dir = sys.argv[1:]
    return uefi_shell.run_image_test(image_dir, IMAGES, work_dir, lambda: run(image_dir, vxsim, work_dir))


if __name__ == "__main__":
    sys.exit(main())
