#!/usr/bin/env python3
"""Makes the Debian package from the build with cpack into a temporary directory and checks
what apt would install from it, without installing anything: its file list, that its Depends
names only packages the program needs at run time, that lintian finds no error in it, that the
program unpacked from it answers -h, and that each shell's completion script in it completes
the options and the values of -site and -dir. A shell that is not installed is skipped with a
note.

The options the completion must offer are read from the unpacked program's usage listing, so an
option added to the parser without completion fails here."""

import gzip
import os
import pty
import re
import select
import shutil
import sys
import tempfile
import time

from check_install import (HELP_OPTIONS, arguments, own_home, report, run, run_or_exit,
                           usage_options)

EXPECTED_FILES = {
    "usr/bin/tagcrawl",
    "usr/share/man/man1/tagcrawl.1.gz",
    "usr/share/bash-completion/completions/tagcrawl",
    "usr/share/zsh/vendor-completions/_tagcrawl",
    "usr/share/fish/vendor_completions.d/tagcrawl.fish",
    "usr/share/doc/tagcrawl/README.md",
    "usr/share/doc/tagcrawl/copyright",
    "usr/share/doc/tagcrawl/changelog.gz",
}
BASH_SCRIPT = "usr/share/bash-completion/completions/tagcrawl"
ZSH_SCRIPT = "usr/share/zsh/vendor-completions/_tagcrawl"
FISH_SCRIPT = "usr/share/fish/vendor_completions.d/tagcrawl.fish"

# Packages that only building needs; none of them may be a dependency.
BUILD_ONLY = {"g++", "gcc", "cpp", "clang", "cmake", "ninja-build", "make", "binutils",
              "pkg-config", "googletest", "python3", "clang-format"}

# The words typed after "tagcrawl ", and what each shell offers there (the text that replaces
# the last word, as far as it goes after the last "=" and without a final "/"). The working
# directory holds the directories alpha and beta and the file axe.
COMPLETION_CASES = [
    ("-si", {"-site"}),
    ("--si", {"--site"}),
    ("-he", {"-help"}),
    ("-site ", {"konachan", "danbooru"}),
    ("--site d", {"danbooru"}),
    ("-site=", {"konachan", "danbooru"}),
    ("--site=k", {"konachan"}),
    ("-dir a", {"alpha"}),
    ("-dir=a", {"alpha"}),
    ("-aspect 16:9 -si", {"-site"}),
    ("-safe -si", {"-site"}),
    ("-- -si", set()),
    ("cat -si", set()),
]


def bash_cases(options):
    """Bash offers the options also for an empty word, and reads the line as the program does."""
    single_dash = {"-" + name for name in options}
    double_dash = {"-" + name for name in single_dash}
    return [
        ("", single_dash),
        ("--", double_dash),
        ("-safe ", single_dash),
        ("-safe=", {"true", "false"}),
        ("-tags -site ", single_dash),
        ("-tags x -site=d", {"danbooru"}),
    ]


def normalise(candidates):
    return {c.rstrip("/").rsplit("=", 1)[-1] for c in candidates if c}


def bash_words(line):
    """COMP_WORDS as bash splits the line: at blanks, and "=" and ":" as words of their own."""
    words = []
    for token in line.split():
        words.extend(re.findall(r"[=:]+|[^=:]+", token))
    if not line or line[-1].isspace():
        words.append("")
    return words


BASH_DRIVER = r"""
source "$1" || exit 3
shift
spec=$(complete -p tagcrawl) || exit 4
func=${spec#*-F }
func=${func%% *}
while (($#)); do
  COMP_LINE=$1 COMP_POINT=${#1} n=$2
  shift 2
  COMP_WORDS=("${@:1:n}")
  shift "$n"
  COMP_CWORD=$((n - 1))
  COMPREPLY=()
  "$func" tagcrawl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" "@@"
done
"""


def bash_completions(script, lines, cwd):
    args = []
    for line in lines:
        words = ["tagcrawl"] + bash_words(line)
        args += ["tagcrawl " + line, str(len(words))] + words
    result = run(["bash", "--norc", "--noprofile", "-c", BASH_DRIVER, "bash", script] + args,
                 cwd=cwd)
    if result.returncode != 0:
        sys.exit(f"the bash completion script failed ({result.returncode}):\n{result.stderr}")
    answers = result.stdout.split("@@\n")[:-1]
    return [a.splitlines() for a in answers]


def fish_completions(script, lines, cwd):
    answers = []
    for line in lines:
        result = run(["fish", "--no-config", "-c", 'source $argv[1]; complete -C $argv[2]',
                      script, "tagcrawl " + line], cwd=cwd)
        if result.returncode != 0:
            sys.exit(f"the fish completion script failed on {line!r}:\n{result.stderr}")
        answers.append([entry.split("\t")[0] for entry in result.stdout.splitlines()])
    return answers


# Records every match that the completion system is given, into the file named by $capture.
ZSH_SETUP = r"""fpath=({dir} $fpath); autoload -Uz compinit; compinit -u -D
compadd() {{
  if (( ${{@[(I)-[ODA]*]}} )); then builtin compadd "$@"; return; fi
  local -a hits; builtin compadd -A hits "$@"; print -rl -- $hits >> $capture
  builtin compadd "$@"
}}
print -r -- $((7000 + 0))
"""


def zsh_completions(script_dir, lines, cwd):
    """Types each line and a Tab into an interactive zsh on a terminal and reads back what the
    completion offered. After each line, the output of a command typed behind it tells that
    the completion has run."""
    out = tempfile.mkdtemp(prefix="tagcrawl-zsh-")
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(cwd)
        os.execvpe("zsh", ["zsh", "-f", "-i"], dict(os.environ, TERM="dumb", ZDOTDIR=out))
    seen = b""

    def wait_for(marker):
        nonlocal seen
        deadline = time.monotonic() + 30
        while marker.encode() not in seen:
            left = deadline - time.monotonic()
            ready, _, _ = select.select([fd], [], [], max(left, 0))
            if not ready:
                sys.exit(f"zsh did not answer; it wrote:\n{seen.decode(errors='replace')}")
            try:
                seen += os.read(fd, 65536)
            except OSError:
                sys.exit(f"zsh ended; it wrote:\n{seen.decode(errors='replace')}")

    def settle(quiet=0.3, most=5):
        """Reads what zsh writes until it has been quiet for QUIET seconds (MOST at most)."""
        nonlocal seen
        deadline = time.monotonic() + most
        while time.monotonic() < deadline:
            ready, _, _ = select.select([fd], [], [], quiet)
            if not ready:
                return
            try:
                seen += os.read(fd, 65536)
            except OSError:
                return

    try:
        os.write(fd, ZSH_SETUP.format(dir=script_dir).encode())
        wait_for("7000")
        answers = []
        for i, line in enumerate(lines):
            capture = os.path.join(out, str(i))
            os.write(fd, f"capture={capture}; : >$capture; print -r -- $(({8000 + i} + 0))\n"
                     .encode())
            wait_for(f"\n{8000 + i}")
            # The Tab alone first: with more typed behind it, zsh may cut the completion short.
            os.write(fd, f"tagcrawl {line}\t".encode())
            settle()
            os.write(fd, f"\x15print -r -- $(({9000 + i} + 0))\n".encode())
            wait_for(f"\n{9000 + i}")
            with open(capture, encoding="utf-8") as f:
                answers.append(f.read().split())
        os.write(fd, b"exit\n")
        return answers
    finally:
        os.close(fd)
        os.waitpid(pid, 0)
        shutil.rmtree(out, ignore_errors=True)


def check_completions(root, options, failures):
    cwd = tempfile.mkdtemp(prefix="tagcrawl-completion-")
    try:
        for name in ("alpha", "beta"):
            os.mkdir(os.path.join(cwd, name))
        open(os.path.join(cwd, "axe"), "w").close()
        shells = [
            ("bash", lambda lines: bash_completions(os.path.join(root, BASH_SCRIPT), lines, cwd),
             COMPLETION_CASES + bash_cases(options)),
            ("zsh", lambda lines: zsh_completions(
                os.path.dirname(os.path.join(root, ZSH_SCRIPT)), lines, cwd), COMPLETION_CASES),
            ("fish", lambda lines: fish_completions(os.path.join(root, FISH_SCRIPT), lines, cwd),
             COMPLETION_CASES),
        ]
        for shell, complete, cases in shells:
            if shutil.which(shell) is None:
                print(f"{shell} is not installed: its completion is not checked")
                continue
            lines = [line for line, _ in cases]
            answers = complete(lines)
            if any(normalise(got) != expected for (_, expected), got in zip(cases, answers)):
                # A shell on a terminal answers in its own time; on a busy machine a keystroke
                # can arrive too early. A script at fault fails twice.
                print(f"{shell}: some completions differ; asking once more")
                answers = complete(lines)
            for (line, expected), got in zip(cases, answers):
                if normalise(got) != expected:
                    failures.append(f"{shell}: 'tagcrawl {line}<Tab>' offers {sorted(got)}, "
                                    f"expected {sorted(expected)}")
    finally:
        shutil.rmtree(cwd, ignore_errors=True)


def check_depends(deb, failures):
    depends = run(["dpkg-deb", "-f", deb, "Depends"]).stdout.strip()
    print(f"Depends: {depends}")
    names = [re.split(r"[\s(]", alt.strip())[0]
             for entry in depends.split(",") for alt in entry.split("|") if alt.strip()]
    for name in names:
        if name.endswith(("-dev", "-dbg")) or name in BUILD_ONLY:
            failures.append(f"Depends names the build-only package {name}")
    for needed in ("libc6", "libcurl4"):
        if needed not in names:
            failures.append(f"Depends lacks {needed}: {depends!r}")


def check_lintian(deb, failures):
    if shutil.which("lintian") is None:
        print("lintian is not installed: the package is not checked with it")
        return
    result = run(["lintian", "--fail-on", "error", deb])
    findings = [line for line in result.stdout.splitlines() if line[:2] in ("E:", "W:")]
    for line in findings:
        print(line)
    if result.returncode != 0:
        failures.append(f"lintian finds errors:\n{result.stdout}{result.stderr}")


def main():
    args = arguments("cpack")
    failures = []
    with tempfile.TemporaryDirectory(prefix="tagcrawl-package-") as work:
        result = run_or_exit([args.cpack, "-G", "DEB", "--config",
                              os.path.join(args.build, "CPackConfig.cmake"), "-B", work], "cpack")
        arch = run(["dpkg", "--print-architecture"]).stdout.strip()
        deb = os.path.join(work, f"tagcrawl_{args.version}_{arch}.deb")
        if not os.path.isfile(deb):
            sys.exit(f"cpack made no {os.path.basename(deb)}:\n{result.stdout}")
        print(f"{os.path.basename(deb)}: {os.path.getsize(deb)} bytes")

        listing = run(["dpkg-deb", "-c", deb]).stdout.splitlines()
        files = {}
        for line in listing:
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            if not mode.startswith("d"):
                files[path.removeprefix("./")] = (mode, owner)
        for path in sorted(EXPECTED_FILES - files.keys()):
            failures.append(f"the package lacks {path}")
        for path in sorted(files.keys() - EXPECTED_FILES):
            failures.append(f"the package holds the unexpected {path}")
        for path, (mode, owner) in files.items():
            want = "-rwxr-xr-x" if path.startswith("usr/bin/") else "-rw-r--r--"
            if (mode, owner) != (want, "root/root"):
                failures.append(f"{path} is {mode} {owner}, expected {want} root/root")

        check_depends(deb, failures)
        check_lintian(deb, failures)

        root = os.path.join(work, "root")
        run_or_exit(["dpkg-deb", "-x", deb, root], "dpkg-deb -x")
        options = usage_options(os.path.join(root, "usr", "bin", "tagcrawl")) | HELP_OPTIONS
        with gzip.open(os.path.join(root, "usr/share/doc/tagcrawl/changelog.gz"), "rt") as f:
            top = f.readline()
        if not top.startswith(f"tagcrawl ({args.version}) "):
            failures.append(f"the changelog's latest entry is not version {args.version}: {top}")

        check_completions(root, options, failures)

    return report(failures)


if __name__ == "__main__":
    with own_home():
        status = main()
    sys.exit(status)
