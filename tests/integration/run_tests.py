#!/usr/bin/env python3
"""Runs tagcrawl against local test sites (HTTP, HTTPS with a CA made here,
a CONNECT proxy) and checks its output, files and requests. The cases are in cases/, one file
for each subject, each named in CASE_FILES below; what several of them use is in harness.py and
fixtures.py.

    run_tests.py --binary PATH/TO/tagcrawl --fixtures tests/fixtures [--sanitizer NAME]
                 [-k SUBSTRING] [-j N]
"""

import argparse
import concurrent.futures
import importlib
import os
import shutil
import sys
import tempfile
import time
import traceback

sys.dont_write_bytecode = True  # leave no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
import testsite  # noqa: E402

# The files of cases/, one for each subject. Each registers its cases with harness.case and
# harness.table as it is loaded; a file there that is not named here is an error.
CASE_FILES = [
    "walk",             # the pages in turn, the listing addresses, the download directory
    "command_line",     # options, the values of -aspect, words after the options, HOME unset
    "accounts",         # credentials from a netrc file, passwords never shown
    "pictures",         # which pictures are fetched, and their file names
    "md5",              # the digest a listing gives
    "decoding",         # listing pages that do not decode, hostile JSON, limits
    "refusals",         # error statuses, the pauses before trying again, giving up
    "transport",        # redirects, compression, cut bodies, certificates, proxies
    "transfer_faults",  # servers that cut, reset, stall or answer nonsense
    "resume",           # kept bytes asked for again, partial files, kills, two runs at once
    "signals",          # runs ended by a signal, signals ignored at the start
    "terminal",         # the status line and the summary on a terminal
    "output",           # standard output that fails, text escaped on every line
    "local_files",      # local addresses, symbolic links, the directory, a full file system
    "other_queries",    # pictures another query of the site stored: copied, or fetched
    "scale",            # many pictures, limits on open files
]


def load_cases():
    """(name, function) of every case of CASE_FILES, file by file. Stops the suite on a file
    of cases/ that CASE_FILES does not name, and on two cases of one name."""
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "cases")
    present = {n[:-3] for n in os.listdir(here) if n.endswith(".py") and n != "__init__.py"}
    unnamed = sorted(present - set(CASE_FILES))
    if unnamed:
        sys.exit("case files that CASE_FILES does not name: %s" % ", ".join(unnamed))
    cases, names = [], set()
    for f in CASE_FILES:
        for name, fn in harness.cases_of(importlib.import_module("cases." + f)):
            if name in names:
                sys.exit("two cases are named %r" % name)
            names.add(name)
            cases.append((name, fn))
    return cases


def run_case(name, fn, args, pki, root):
    tmp = tempfile.mkdtemp(prefix="case-", dir=root)
    ctx = harness.Ctx(name, tmp, args.binary, args.fixtures, pki, args.sanitizer)
    start = time.monotonic()
    error = None
    try:
        fn(ctx)
    except harness.Failure as e:
        error = str(e)
    except Exception:
        error = traceback.format_exc()
    finally:
        ctx.stop()
    elapsed = time.monotonic() - start
    report = []
    if error is not None:
        report.append("FAIL %s (%.1f s)\n  %s" % (name, elapsed, error.replace("\n", "\n  ")))
        for r in ctx.runs:
            report.append(r.describe())
    else:
        report.append("ok   %s (%.1f s)" % (name, elapsed))
    for n in ctx.notes:
        report.append("     note: " + n)
    if not args.keep:
        shutil.rmtree(tmp, ignore_errors=True)
    return error is None, "\n".join(report)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--fixtures", required=True)
    ap.add_argument("--sanitizer", default="", choices=["", "address", "thread"],
                    help="the sanitizer the program is built with; slow cases run without one")
    ap.add_argument("-k", dest="select", action="append", default=[],
                    help="run only cases whose name contains SUBSTRING (repeatable)")
    ap.add_argument("-j", dest="jobs", type=int, default=8)
    ap.add_argument("--keep", action="store_true", help="keep the temp dirs")
    ap.add_argument("--list", action="store_true")
    args = ap.parse_args()
    args.binary = os.path.abspath(args.binary)
    args.fixtures = os.path.abspath(args.fixtures)

    selected = [(n, f) for n, f in load_cases()
                if not args.select or any(s in n for s in args.select)]
    if args.list:
        for n, _ in selected:
            print(n)
        return 0
    if not selected:
        print("no case matches %r" % args.select)
        print("0 passed, 0 failed")
        return 1
    if not os.access(args.binary, os.X_OK):
        print("not an executable: %s" % args.binary)
        print("0 passed, %d failed" % len(selected))
        return 1

    root = tempfile.mkdtemp(prefix="tagcrawl-it-")
    # What the suite starts besides the program (openssl) keeps its files there too; each run
    # of the program gets a HOME of its own (harness.Ctx), and no XDG directory outside it.
    os.environ["HOME"] = os.path.join(root, "home")
    os.mkdir(os.environ["HOME"])
    for k in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
              "XDG_RUNTIME_DIR"):
        os.environ.pop(k, None)
    start = time.monotonic()
    passed = failed = 0
    try:
        pki = testsite.make_pki(root)
        # Slow cases mostly wait out a time limit: each gets a thread of its own, started
        # first, so that they overlap with the rest instead of queueing behind it.
        slow = [(n, f) for n, f in selected if n in harness.SLOW]
        quick = [(n, f) for n, f in selected if n not in harness.SLOW]
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, len(slow))) as waiting, \
                concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
            futures = [waiting.submit(run_case, n, f, args, pki, root) for n, f in slow]
            futures += [pool.submit(run_case, n, f, args, pki, root) for n, f in quick]
            for fut in concurrent.futures.as_completed(futures):
                ok, text = fut.result()
                print(text, flush=True)
                if ok:
                    passed += 1
                else:
                    failed += 1
    finally:
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)
    print("suite took %.1f s" % (time.monotonic() - start))
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
