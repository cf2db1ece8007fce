#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Every script and tool answers --help (and -h) with its usage on standard
output and exit status 0, and does nothing else: no build, no QEMU.

usage: help_test.py REPO VXSIM VXOPTIONROM
"""
import os
import subprocess
import sys


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip())
        return 0 if argv[:1] in (["-h"], ["--help"]) else 2
    repo, vxsim, vxoptionrom = argv
    scripts = sorted(os.path.join(repo, "scripts", f) for f in os.listdir(os.path.join(repo, "scripts"))
                     if f.endswith(".sh"))
    programs = [[s] for s in scripts] + [[os.path.join(repo, ".ci", "run")], [vxsim], [vxoptionrom]]
    programs += [[sys.executable, os.path.join(repo, "bench", f)] for f in ("table.py", "image_size.py")]
    failures = 0
    for program in programs:
        for flag in ("--help", "-h"):
            name = " ".join(os.path.relpath(p, repo) if p.startswith(repo) else os.path.basename(p)
                            for p in program[-1:]) + " " + flag
            try:
                run = subprocess.run(program + [flag], capture_output=True, text=True, timeout=20,
                                     stdin=subprocess.DEVNULL)
            except subprocess.TimeoutExpired:
                print(f"FAIL: {name} did not return within 20 s (it ran instead of printing its usage)")
                failures += 1
                continue
            good = run.returncode == 0 and "usage" in run.stdout.lower()
            print(f"{'ok  ' if good else 'FAIL'}: {name}: exit {run.returncode}"
                  + ("" if good else f", standard output {run.stdout[:200]!r}, standard error {run.stderr[:200]!r}"))
            failures += not good
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
