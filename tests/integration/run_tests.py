#!/usr/bin/env python3
"""Runs tagcrawl against local test sites (HTTP, HTTPS with a CA made here,
a CONNECT proxy) and checks its output, files and requests.

    run_tests.py --binary PATH/TO/tagcrawl --fixtures tests/fixtures [--sanitizer NAME]
                 [-k SUBSTRING] [-j N]
"""

import argparse
import concurrent.futures
import os
import shutil
import sys
import tempfile
import time
import traceback

sys.dont_write_bytecode = True  # leave no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import cases  # noqa: E402,F401  (registers the cases)
import faults  # noqa: E402,F401  (registers the fault cases)
import scale  # noqa: E402,F401  (registers the cases of scale)
import harness  # noqa: E402
import testsite  # noqa: E402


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

    selected = [(n, f) for n, f in harness.CASES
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
