"""Workload C1 of the benchmark (bench.py): W1's pictures crawled into a query directory of the
site beside OTHER_QUERIES other query directories of FILES_EACH files each, which hold every
other picture of W1; tagcrawl copies those and fetches the rest. Besides the timed C1 runs it
measures, against W1, what the other directories cost: the start-up (a walk whose first page
is empty, with and without them), the CPU of a walk that finds nothing to copy in them, and an
8 MiB picture copied against the same picture downloaded (C8: COPIED_LARGE of W2's pictures)."""

import hashlib
import json
import os
import shutil
import statistics

OTHER_QUERIES = 200
FILES_EACH = 5000
COPIED_LARGE = 20
STARTS = 7  # runs of each start-up


def _site_dir(home):
    return os.path.join(home, "pictures", "konachan")


def _fill_others(site_dir, w1_dir, names):
    """The other query directories, each of FILES_EACH empty files, and every other picture of
    W1 in one of them; returns the paths of those pictures."""
    for q in range(OTHER_QUERIES):
        d = os.path.join(site_dir, f"q{q:03d}")
        os.makedirs(d)
        for i in range(FILES_EACH):
            os.close(os.open(os.path.join(d, f"q{q:03d}-{i:04d}.jpg"), os.O_CREAT | os.O_WRONLY,
                             0o644))
    present = []
    for k, name in enumerate(names):
        if k % 2 == 0:
            path = os.path.join(site_dir, f"q{(k // 2) % OTHER_QUERIES:03d}", name)
            shutil.copyfile(os.path.join(w1_dir, name), path)
            present.append(path)
    return present


def _cpu_ms(m, n):
    return 1000 * m.cpu / n


def _fresh(d):
    if os.path.exists(d):
        shutil.rmtree(d)
    os.sync()


def measure(args, w, env, picture_origin, stderr_path, record_run, run_measured, post_record,
            picture_path):
    """Runs C1 (recorded as a workload's runs through record_run) and the measurements beside
    it; returns their figures for report(). The pictures are fetched from picture_origin."""
    scratch = args.scratch
    home, bare = os.path.join(scratch, "c1-home"), os.path.join(scratch, "c1-bare")
    names = [os.path.basename(picture_path("W1", p, i))
             for p in range(1, w.pages + 1) for i in range(1, w.per_page + 1)]
    present = _fill_others(_site_dir(home), os.path.join(args.site, "image", "w1"), names)
    os.makedirs(_site_dir(bare))
    n = w.pages * w.per_page
    out = {"present": len(present), "pictures": n}

    def run(h, tags, d):
        cmd = [args.binary, "-tags", tags, "-dir", d]
        return run_measured(cmd, dict(env, HOME=h), args.timeout, args.log, stderr_path)

    c1 = os.path.join(_site_dir(home), "c1")
    for _ in range(args.runs):
        _fresh(c1)
        m = run(home, "c1", c1)
        record_run(w, "tagcrawl", m, c1)
        copies = [os.path.join(c1, os.path.basename(p)) for p in present]
        shared = sum(1 for p, c in zip(present, copies)
                     if os.stat(p).st_nlink != 1 or (os.path.exists(c) and os.path.samefile(p, c)))
        out["linked"] = max(out.get("linked", 0), shared)

    # The same walk with nothing to copy: every picture looked up in every directory, and
    # fetched.
    for p in present:
        os.rename(p, os.path.join(os.path.dirname(p), "away-" + os.path.basename(p)))
    lookups = []
    for _ in range(args.runs):
        _fresh(c1)
        lookups.append(_cpu_ms(run(home, "c1", c1), n))
    for p in present:
        os.rename(os.path.join(os.path.dirname(p), "away-" + os.path.basename(p)), p)
    out["lookups_cpu"] = statistics.median(lookups)

    # Start-up: a walk whose first page is empty (no listing of that tag), with and without
    # the other directories.
    for key, h in (("start_with", home), ("start_without", bare)):
        walls, cpus = [], []
        for _ in range(STARTS):
            d = os.path.join(_site_dir(h), "none")
            _fresh(d)
            m = run(h, "none", d)
            walls.append(m.wall)
            cpus.append(m.cpu)
        out[key] = statistics.median(walls)
        out[key + "_cpu"] = statistics.median(cpus)

    # An 8 MiB picture copied against the same downloaded: COPIED_LARGE of W2's pictures,
    # listed on one page, with a sibling directory that holds them and without one.
    records, large = [], []
    for i in range(1, COPIED_LARGE + 1):
        path = picture_path("W2", 1, i)
        with open(args.site + path, "rb") as f:
            data = f.read()
        large.append((os.path.basename(path), args.site + path))
        records.append(post_record(900000 + i, picture_origin + path, len(data),
                                   hashlib.md5(data).hexdigest()))
    listing = os.path.join(args.site, "listing", "c8")
    os.makedirs(listing, exist_ok=True)
    with open(os.path.join(listing, "1.json"), "w") as f:
        json.dump(records, f, separators=(",", ":"))
    sibling = os.path.join(_site_dir(bare), "w2-kept")
    os.makedirs(sibling)
    for name, path in large:
        shutil.copyfile(path, os.path.join(sibling, name))
    plain = os.path.join(scratch, "c8-plain")
    os.makedirs(_site_dir(plain))
    for key, h in (("large_copied", bare), ("large_fetched", plain)):
        cpus = []
        for _ in range(args.runs):
            d = os.path.join(_site_dir(h), "c8")
            _fresh(d)
            cpus.append(_cpu_ms(run(h, "c8", d), COPIED_LARGE))
        out[key] = statistics.median(cpus)
        _fresh(os.path.join(_site_dir(h), "c8"))
    for h in (home, bare, plain):
        shutil.rmtree(h)
    os.sync()
    return out


def report(out, summary):
    """Prints the figures of measure() beside W1's."""
    c1, w1 = summary.get(("C1", "tagcrawl")), summary.get(("W1", "tagcrawl"))
    print()
    print(f"Pictures other queries hold (C1: {out['present']} of {out['pictures']} pictures in "
          f"{OTHER_QUERIES} other query directories of {FILES_EACH} files each):")
    extra = out["start_with"] - out["start_without"]
    print(f"  start-up (a walk whose first page is empty, median of {STARTS}): "
          f"{out['start_with']:.3f} s with them, {out['start_without']:.3f} s without: "
          f"{extra:+.3f} s (want at most +0.3 s); CPU {out['start_with_cpu'] * 1000:.1f} ms "
          f"against {out['start_without_cpu'] * 1000:.1f} ms")
    if c1 and w1:
        more = out["lookups_cpu"] - w1.cpu_per_pic
        print(f"  CPU per picture: C1 {c1.cpu_per_pic:.3f} ms (half copied), the same walk "
              f"with nothing to copy {out['lookups_cpu']:.3f} ms, W1 {w1.cpu_per_pic:.3f} ms: "
              f"the lookups cost {more:+.3f} ms a picture (want at most +1 ms)")
        print(f"  wall beyond the pauses: C1 {c1.beyond:.2f} s, W1 {w1.beyond:.2f} s")
    print(f"  an 8 MiB picture ({COPIED_LARGE} of W2's): {out['large_copied']:.3f} ms CPU "
          f"copied, {out['large_fetched']:.3f} ms downloaded (want copied below downloaded)")
    print(f"  sources that share their inode with a copy or lost their single link: "
          f"{out['linked']} (want 0)")
