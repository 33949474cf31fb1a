#!/usr/bin/env python3
"""Installs the build into a fresh prefix and checks what a user gets there: the program under
bin/, its manual page compressed under share/man/man1/, a page that groff and man render without
warnings, that shows OPTIONS within its first 60 lines, that carries the build's version, and that
documents exactly the options the program accepts; the completion scripts where bash, zsh and fish look for them, the README and the
copyright file under share/doc/tagcrawl/, the latter in Debian's machine-readable form with the
licence of LICENSE as its Expat text.

The options are read from the installed program's own usage listing, so an option added to the
parser without a manual entry fails here."""

import argparse
import contextlib
import gzip
import os
import re
import subprocess
import sys
import tempfile

# The parser answers these itself; they are not entries of the usage listing.
HELP_OPTIONS = {"h", "help"}

LICENSE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "LICENSE")
COPYRIGHT_FORMAT = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"

INSTALLED_FILES = [
    "share/bash-completion/completions/tagcrawl",
    "share/zsh/vendor-completions/_tagcrawl",
    "share/fish/vendor_completions.d/tagcrawl.fish",
    "share/doc/tagcrawl/README.md",
    "share/doc/tagcrawl/copyright",
    "share/doc/tagcrawl/changelog.gz",
]


# A reader finds the options on the first screens of the page, not after the details.
OPTIONS_WITHIN = 60

# Where programs keep files of the user's when these are unset: under HOME.
XDG_VARIABLES = ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                 "XDG_RUNTIME_DIR")


@contextlib.contextmanager
def own_home():
    """Gives every program started within a temporary HOME, and no XDG directory but those
    under it, removed at the end: the shells, man and lintian write nothing into the home of
    whoever runs the check (fish makes ~/.config/fish and ~/.local/share/fish)."""
    saved = {k: os.environ.get(k) for k in ("HOME",) + XDG_VARIABLES}
    with tempfile.TemporaryDirectory(prefix="tagcrawl-home-") as home:
        os.environ["HOME"] = home
        for k in XDG_VARIABLES:
            os.environ.pop(k, None)
        try:
            yield home
        finally:
            for k, v in saved.items():
                if v is None:
                    os.environ.pop(k, None)
                else:
                    os.environ[k] = v


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, **kwargs)


def run_or_exit(command, what):
    """Runs COMMAND; when it fails, ends the check with WHAT and all it wrote."""
    result = run(command)
    if result.returncode != 0:
        sys.exit(f"{what} failed:\n{result.stdout}{result.stderr}")
    return result


def arguments(tool):
    """The command line of the install checks: --TOOL, the CMake tool they run (by default
    TOOL itself), --build, the build directory, and --version, the version it was built as."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--" + tool, default=tool)
    parser.add_argument("--build", required=True)
    parser.add_argument("--version", required=True)
    return parser.parse_args()


def report(failures):
    """Prints each failure on stderr; returns the exit status: 1 if there is any."""
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


def usage_options(program):
    result = run([program, "-h"])
    if result.returncode != 0:
        sys.exit(f"{program} -h exited with {result.returncode}")
    names = re.findall(r"^  -(\S+)", result.stderr, re.MULTILINE)
    if not names:
        sys.exit(f"no options in the usage listing of {program} -h:\n{result.stderr}")
    return set(names)


def render_text(page):
    result = run(["groff", "-man", "-Tutf8", "-P-c", page])
    if result.returncode != 0:
        sys.exit(f"groff failed on {page}:\n{result.stderr}")
    # Overstrike bold and underline are "x\bx" and "_\bx": keep only the last character.
    return re.sub(r".\x08", "", result.stdout)


def documented_options(text):
    """The option names on the entry lines of the OPTIONS section: the lines indented as an
    entry tag (seven spaces) that begin with a dash."""
    section = re.search(r"^OPTIONS\n(.*?)^\S", text, re.MULTILINE | re.DOTALL)
    if section is None:
        sys.exit("the manual page has no OPTIONS section")
    names = set()
    for line in section.group(1).splitlines():
        if re.match(r"^ {7}-", line):
            names.update(re.findall(r"(?<![\w-])--?(\w+)", line))
    return names


def options_line_failures(rendered):
    """The page starts with the job: in RENDERED, the page as man shows it 80 columns wide,
    OPTIONS must begin within the first OPTIONS_WITHIN lines."""
    lines = rendered.splitlines()
    if "OPTIONS" not in lines:
        return ["man shows no OPTIONS section"]
    line = lines.index("OPTIONS") + 1
    if line > OPTIONS_WITHIN:
        return [f"OPTIONS begins at line {line} of the page as man shows it, "
                f"not within the first {OPTIONS_WITHIN}"]
    return []


def copyright_failures(path):
    """What is wrong with the copyright file at PATH: it must open with the Format line and
    give the Expat licence with the text of LICENSE from its permission notice on."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    failures = []
    if not lines or lines[0] != COPYRIGHT_FORMAT:
        failures.append(f"the copyright file does not open with {COPYRIGHT_FORMAT!r}")
    if "License: Expat" not in lines:
        return failures + ["the copyright file has no 'License: Expat' field"]
    text = []
    for line in lines[lines.index("License: Expat") + 1:]:
        if not line.startswith(" "):
            break
        text.append("" if line == " ." else line[1:])
    with open(LICENSE, encoding="utf-8") as f:
        licence = f.read()
    want = licence[licence.index("Permission is hereby granted"):].strip().splitlines()
    if text != want:
        failures.append("the copyright file's Expat text is not that of LICENSE")
    return failures


def main():
    args = arguments("cmake")
    failures = []
    with tempfile.TemporaryDirectory(prefix="tagcrawl-install-") as prefix:
        run_or_exit([args.cmake, "--install", args.build, "--prefix", prefix], "cmake --install")
        program = os.path.join(prefix, "bin", "tagcrawl")
        compressed = os.path.join(prefix, "share", "man", "man1", "tagcrawl.1.gz")
        for path in (program, compressed):
            if not os.path.isfile(path):
                sys.exit(f"not installed: {os.path.relpath(path, prefix)}")
        if not os.access(program, os.X_OK):
            failures.append("bin/tagcrawl is not executable")
        for path in INSTALLED_FILES:
            if not os.path.isfile(os.path.join(prefix, path)):
                failures.append(f"not installed: {path}")
        copyright_file = os.path.join(prefix, "share/doc/tagcrawl/copyright")
        if os.path.isfile(copyright_file):
            failures += copyright_failures(copyright_file)
        # groff reads no compressed page: it gets the page unpacked beside the prefix.
        page = os.path.join(prefix, "tagcrawl.1")
        with gzip.open(compressed, "rb") as f, open(page, "wb") as out:
            out.write(f.read())

        for command in (["groff", "-man", "-ww", "-z", page],
                        ["man", "--warnings", "-l", compressed]):
            # A locale the machine lacks would make man warn about that instead.
            result = run(command, env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8"))
            if result.returncode != 0 or result.stderr:
                failures.append(f"{' '.join(command[:-1])} warns:\n{result.stderr}")
            if command[0] == "man":
                failures += options_line_failures(result.stdout)

        text = render_text(page)
        if f"tagcrawl {args.version}" not in text:
            failures.append(f"the manual page does not name version {args.version}")

        accepted = usage_options(program) | HELP_OPTIONS
        documented = documented_options(text)
        for name in sorted(accepted - documented):
            failures.append(f"option -{name} is accepted but has no entry in OPTIONS")
        for name in sorted(documented - accepted):
            failures.append(f"option -{name} has an entry in OPTIONS but is not accepted")

    return report(failures)


if __name__ == "__main__":
    with own_home():
        status = main()
    sys.exit(status)
