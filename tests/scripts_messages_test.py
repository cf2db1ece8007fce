#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Where a script cannot go on it says why in a line of its own: scripts/sign.sh
with a key or certificate that is missing, a folder, or not a key; the
firmware tests with QEMU installed but not on PATH (not "install it").

usage: scripts_messages_test.py REPO
"""
import contextlib
import io
import os
import shutil
import subprocess
import sys
import tempfile


def main(argv):
    if len(argv) != 1:
        print(__doc__.strip())
        return 0 if argv[:1] in (["-h"], ["--help"]) else 2
    repo = argv[0]
    sign = os.path.join(repo, "scripts", "sign.sh")
    failures = 0
    with tempfile.TemporaryDirectory() as work:
        garbage = os.path.join(work, "garbage.pem")
        image = os.path.join(work, "image.efi")
        for path in (garbage, image):
            with open(path, "w") as f:
                f.write("not what it should be\n")
        missing = os.path.join(work, "missing.pem")
        cases = [
            ("missing key", ["--key", missing, "--cert", garbage, image], 2,
             "sign.sh: the key %s does not exist\n" % missing),
            ("missing certificate", ["--key", garbage, "--cert", missing, image], 2,
             "sign.sh: the certificate %s does not exist\n" % missing),
            ("key is a folder", ["--key", work, "--cert", garbage, image], 2,
             "sign.sh: the key %s cannot be read (not a readable file)\n" % work),
            ("key that is no key, with a passphrase", ["--key", garbage, "--cert", garbage, "--passin", "pass:x", image],
             1, "sign.sh: the key %s could not be unlocked with --passin" % garbage),
        ]
        if shutil.which("sbsign") and shutil.which("sbverify"):
            cases.append(("key that is no key", ["--key", garbage, "--cert", garbage, "--out", work, image], 1,
                          "sign.sh: signing %s failed: sbsign could not sign it with the key %s" % (image, garbage)))
        for name, args, status, line in cases:
            run = subprocess.run([sign] + args, capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
            good = run.returncode == status and line in run.stderr
            print("%s: sign.sh, %s: exit %d" % ("ok  " if good else "FAIL", name, run.returncode))
            if not good:
                print("      want exit %d and %r on standard error; got %r" % (status, line, run.stderr))
            failures += not good

        # QEMU in a folder PATH does not reach.
        sys.path.insert(0, os.path.join(repo, "tests", "firmware"))
        import uefi_shell
        folder = os.path.join(work, "bin")
        os.mkdir(folder)
        fake = os.path.join(folder, uefi_shell.X64.qemu)
        with open(fake, "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(fake, 0o755)
        uefi_shell.QEMU_FOLDERS = (folder,)
        saved_path = os.environ.get("PATH", "")
        os.environ["PATH"] = os.path.join(work, "empty")
        out = io.StringIO()
        try:
            with contextlib.redirect_stdout(out):
                uefi_shell.platform_status(uefi_shell.X64)
        finally:
            os.environ["PATH"] = saved_path
        text = out.getvalue()
        want = "%s is installed (%s) but not on PATH (%s): add %s to PATH" % (
            uefi_shell.X64.qemu, fake, os.path.join(work, "empty"), folder)
        good = want in text and "missing: %s" % uefi_shell.X64.qemu not in text
        print("%s: firmware tests, QEMU installed but not on PATH" % ("ok  " if good else "FAIL"))
        if not good:
            print("      want %r; got %r" % (want, text))
        failures += not good
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
