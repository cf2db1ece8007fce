# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Every tracked source, script and build file starts with the licence line
(after a shebang, if any). Left out: JSON and Markdown, which have no comment
syntax for it, the licence text itself and the fuzz seed inputs (data).

usage: spdx_check.py SOURCE_DIR
"""

import os
import subprocess
import sys

LINE = "SPDX-License-Identifier: BSD-2-Clause-Patent"
EXEMPT_SUFFIXES = (".json", ".md")
EXEMPT_NAMES = ("LICENSE",)
EXEMPT_FOLDERS = ("fuzz/corpus/",)


def tracked_files(root):
    """git's list of tracked files; outside a checkout, every file but build output."""
    try:
        out = subprocess.run(["git", "-C", root, "ls-files", "-z"], check=True, capture_output=True).stdout
        return [p for p in out.decode().split("\0") if p]
    except (OSError, subprocess.CalledProcessError):
        files = []
        for folder, dirs, names in os.walk(root):
            dirs[:] = [d for d in dirs if d not in (".git", "build", "out", "__pycache__")]
            files += [os.path.relpath(os.path.join(folder, n), root) for n in names]
        return files


def needs_line(path):
    return not (path.endswith(EXEMPT_SUFFIXES) or os.path.basename(path) in EXEMPT_NAMES
                or path.startswith(EXEMPT_FOLDERS))


def has_line(path):
    with open(path, "rb") as f:
        head = f.read(4096).decode("utf-8", "replace").split("\n")
    if head and head[0].startswith("#!"):
        head = head[1:]
    return bool(head) and LINE in head[0]


def main(argv):
    if len(argv) != 2:
        sys.exit(__doc__)
    root = argv[1]
    files = [p for p in tracked_files(root) if needs_line(p) and os.path.isfile(os.path.join(root, p))]
    missing = [p for p in files if not has_line(os.path.join(root, p))]
    for p in missing:
        print("FAIL: %s does not start with '%s'" % (p, LINE))
    print("%d files checked, %d without the licence line" % (len(files), len(missing)))
    return 1 if missing or not files else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
