#!/usr/bin/env python3
"""The README states the version once, on its "Version:" line; it must be the version CMake
gives the program and the manual page."""

import re
import sys


def main():
    readme, version = sys.argv[1], sys.argv[2]
    with open(readme, encoding="utf-8") as f:
        stated = re.findall(r"^Version: (\S+)$", f.read(), re.MULTILINE)
    if len(stated) != 1:
        sys.exit(f"{readme} should state the version on one 'Version: X.Y.Z' line, "
                 f"found {len(stated)}")
    if stated[0] != version:
        sys.exit(f"{readme} states version {stated[0]}, the build is {version}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
