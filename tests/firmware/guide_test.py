#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The integration guide's check without a VX5310, followed as it stands with
Debian's OVMF: the commands of docs/integration.md, "Checking it without a
VX5310" (the images its cp lines copy, its QEMU command line, the shell lines
of its step 4, in order) reach a passing VxGopCheck, and what the guide says
they print is what they print.

usage: guide_test.py REPO IMAGE_DIR WORK_DIR
IMAGE_DIR is an x64 firmware build's efi/ folder (the guide's build/firmware/efi/).
Exit status: 0 pass, 1 fail, 77 skipped (no QEMU or OVMF, not root, not CI).
"""

import os
import re
import shlex
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import uefi_shell  # noqa: E402

SECTION = "## Checking it without a VX5310"
GUIDE_IMAGES = "build/firmware/efi/"


def code_blocks(repo):
    """The section's indented code blocks, each a list of lines (the indent
    and backslash continuations removed)."""
    text = open(os.path.join(repo, "docs", "integration.md"), encoding="utf-8").read()
    start = text.find("\n" + SECTION + "\n")
    if start < 0:
        raise SystemExit("FAIL: docs/integration.md has no section '%s'" % SECTION)
    end = text.find("\n## ", start + 1)
    blocks, current, previous = [], None, ""
    for line in text[start:end if end > 0 else None].split("\n"):
        if line.startswith("       ") and line.strip() and (current is not None or not previous.strip()):
            if current is None:
                current = []
                blocks.append(current)
            current.append(line.strip())
        elif not line.strip() and current is not None:
            current = None
        elif line.strip():
            current = None
        previous = line
    joined = []
    for block in blocks:
        lines = []
        for line in block:
            if lines and lines[-1].endswith("\\"):
                lines[-1] = lines[-1][:-1].rstrip() + " " + line
            else:
                lines.append(line)
        joined.append(lines)
    return joined


def find_block(blocks, pattern, what):
    for block in blocks:
        if any(re.search(pattern, line) for line in block):
            return block
    raise SystemExit("FAIL: the guide's section has no %s (a code line matching %r)" % (what, pattern))


def guide_steps(repo, image_dir):
    blocks = code_blocks(repo)
    copies = [line for line in find_block(blocks, r"^cp build/firmware/efi/emuboard/", "copy of the images")
              if line.startswith("cp ")]
    images = [os.path.join(image_dir, word[len(GUIDE_IMAGES):]) for line in copies
              for word in shlex.split(line)[1:-1]]
    machine = find_block(blocks, r"^qemu-system-x86_64 ", "QEMU command line")
    vars_copy = [shlex.split(line) for line in machine if line.startswith("cp ")]
    qemu = shlex.split(next(line for line in machine if line.startswith("qemu-system-x86_64 ")))
    shell = find_block(blocks, r"^fs0:$", "shell steps")
    return images, vars_copy, qemu, shell


def run(repo, image_dir, work_dir):
    c = uefi_shell.Checks()
    images, vars_copy, qemu, shell_lines = guide_steps(repo, image_dir)
    print("guide: images %s" % ", ".join(os.path.basename(i) for i in images))
    print("guide: %s" % " ".join(qemu))
    print("guide: shell %s" % "; ".join(shell_lines))
    c.check(len(vars_copy) == 1 and len(vars_copy[0]) == 3, "the guide copies the variable store once", vars_copy)
    vars_template, vars_name = vars_copy[0][1], vars_copy[0][2]
    original = uefi_shell.qemu_command

    def command(fat_dir, vars_file, serial, platform=uefi_shell.X64, extra_args=()):
        # The guide's command line, its folder and variable store in the work
        # folder, its terminal serial port replaced by the harness's pipe.
        shutil.copy(vars_template, vars_file)
        cmd = []
        words = iter(qemu)
        for word in words:
            if word == "-serial":
                next(words)
                continue
            word = word.replace("fat:rw:vx-check", "fat:rw:" + fat_dir)
            cmd.append(word.replace("file=" + vars_name, "file=" + vars_file))
        return cmd + ["-accel", "tcg"] + serial

    uefi_shell.qemu_command = command
    try:
        with uefi_shell.UefiShell(work_dir, images, ["@echo -off", "echo VXT-READY"], budget=240) as shell:
            shell.boot("VXT-READY")
            outputs = {}
            for line in shell_lines:
                outputs[line] = shell.run(line, timeout=150)
                print("shell> %s\n%s" % (line, outputs[line][-1200:]))
            board = outputs.get("load VxEmuBoard.efi", "")
            c.check(re.search(r"^Image 'FS0:\\VxEmuBoard\.efi' loaded at [0-9A-F]+ - Success", board, re.M)
                    is not None, "load VxEmuBoard.efi prints what the guide says", board)
            rows = re.findall(r"^\s*([0-9A-F]+) 00000034 B - -\s+1\s+1 VXGPU Video Driver\s",
                              outputs.get("drivers", ""), re.M)
            c.check(len(rows) == 1, "drivers: the row named VXGPU Video Driver manages one device with one child",
                    outputs.get("drivers", ""))
            check = outputs.get("VxGopCheck.efi", "")
            summary = re.search(r"^VXGOPCHECK SUMMARY passed=(\d+) failed=(\d+)\s*$", check, re.M)
            c.check(summary is not None and int(summary.group(1)) > 0 and summary.group(2) == "0"
                    and not re.search(r"^FAIL ", check, re.M), "VxGopCheck passes", check[-1500:])
            shell.shutdown()
    finally:
        uefi_shell.qemu_command = original
    return c


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    repo, image_dir, work_dir = sys.argv[1:4]
    images = guide_steps(repo, image_dir)[0]
    return uefi_shell.run_image_test(image_dir, [os.path.relpath(i, image_dir) for i in images], work_dir,
                                     lambda: run(repo, image_dir, work_dir))


if __name__ == "__main__":
    sys.exit(main())
