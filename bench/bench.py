#!/usr/bin/env python3
"""The benchmark's two halves, driven by bench/run.

generate: writes the load site (listing pages and picture files) that nginx serves.
measure:  runs tagcrawl, aria2c and curl on every workload, reads nginx's access log for the
          connections and requests of each run, and prints the table.
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time

KIB = 1024
MIB = 1024 * KIB

# name: (pages, pictures per page, picture size, description)
WORKLOADS = {
    "W1": (5, 100, 256 * KIB, "5 pages x 100 pictures of 256 KiB"),
    "W2": (2, 100, 8 * MIB, "2 pages x 100 pictures of 8 MiB"),
    "W3": (20, 100, 16 * KIB, "20 pages x 100 pictures of 16 KiB"),
}
# W4 reruns W1 into the directory that a W1 run filled.
RERUN = "W4"
# W2 runs last: its directories (1.6 GiB each) are removed after each run, and on ext4 a file
# created soon after many deletions costs far more CPU, which would burden the later workloads.
ORDER = ["W1", RERUN, "W3", "W2"]


def picture_path(workload, page, index):
    return f"/image/{workload.lower()}/{workload.lower()}-p{page:02d}-{index:03d}.jpg"


def picture_urls(picture_origin, workload):
    pages, per_page, _, _ = WORKLOADS[workload]
    return [picture_origin + picture_path(workload, p, i)
            for p in range(1, pages + 1) for i in range(1, per_page + 1)]


# ---------------------------------------------------------------------------------------------
# generate


def record(post_id, url, size):
    """A post record shaped like konachan's (the fields tagcrawl reads, and some it skips)."""
    return {
        "id": post_id, "tags": "bench landscape sky", "created_at": 1700000000 + post_id,
        "creator_id": 1, "author": "bench", "change": post_id, "source": "", "score": 1,
        "md5": f"{post_id:032x}", "file_size": size, "file_url": url,
        "is_shown_in_index": True, "preview_url": url, "preview_width": 150,
        "preview_height": 84, "sample_url": url, "sample_width": 1500, "sample_height": 844,
        "jpeg_url": url, "jpeg_width": 1920, "jpeg_height": 1080, "rating": "s",
        "has_children": False, "parent_id": None, "status": "active", "width": 1920,
        "height": 1080, "is_held": False, "frames_pending": [], "frames": [],
    }


def generate(args):
    site = args.site
    os.makedirs(os.path.join(site, "listing"), exist_ok=True)
    with open(os.path.join(site, "listing", "empty.json"), "w") as f:
        f.write("[]")
    block = os.urandom(MIB)
    post_id = 0
    for name, (pages, per_page, size, _) in WORKLOADS.items():
        listing_dir = os.path.join(site, "listing", name.lower())
        os.makedirs(listing_dir, exist_ok=True)
        os.makedirs(os.path.join(site, "image", name.lower()), exist_ok=True)
        for page in range(1, pages + 1):
            records = []
            for index in range(1, per_page + 1):
                post_id += 1
                path = picture_path(name, page, index)
                records.append(record(post_id, args.picture_origin + path, size))
                with open(site + path, "wb") as f:
                    f.write(post_id.to_bytes(8, "little"))  # no two pictures alike
                    left = size - 8
                    while left > 0:
                        piece = block[: min(left, len(block))]
                        f.write(piece)
                        left -= len(piece)
            with open(os.path.join(listing_dir, f"{page}.json"), "w") as f:
                json.dump(records, f, separators=(",", ":"))


# ---------------------------------------------------------------------------------------------
# measure


class Run:
    pass


current = []  # the process being measured, to stop it when the benchmark is stopped


def stop_measured(signum, frame):
    for proc in current:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    sys.exit(128 + signum)


def run_measured(cmd, env, timeout, log_path, stderr_path):
    """Runs cmd; returns wall time, rusage and the access-log lines it caused."""
    offset = os.path.getsize(log_path)
    start = time.monotonic()
    with open(stderr_path, "wb") as err:
        proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=err, start_new_session=True)
    current[:] = [proc]
    timed_out = threading.Event()

    def kill():
        timed_out.set()
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    timer = threading.Timer(timeout, kill)
    timer.start()
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    timer.cancel()
    current.clear()
    proc.returncode = os.waitstatus_to_exitcode(status)
    time.sleep(0.2)  # nginx logs a request once its answer is sent; let the last lines land
    with open(log_path, "rb") as f:
        f.seek(offset)
        lines = f.read().decode("utf-8", "replace").splitlines()
    r = Run()
    r.wall = wall
    r.cpu = usage.ru_utime + usage.ru_stime
    r.rss_mib = usage.ru_maxrss / 1024  # KiB on Linux
    r.exit = proc.returncode
    r.timed_out = timed_out.is_set()
    r.lines = lines
    return r


def count_log(r, listing_port, picture_port):
    """Connections and requests per host, from lines 'port connection requests status uri'."""
    conns = {listing_port: set(), picture_port: set()}
    reqs = {listing_port: 0, picture_port: 0}
    r.bad_status = 0
    for line in r.lines:
        fields = line.split(" ", 4)
        if len(fields) < 5 or fields[0] not in conns:
            continue
        conns[fields[0]].add(fields[1])
        reqs[fields[0]] += 1
        if fields[3] != "200":
            r.bad_status += 1
    r.conn_listing = len(conns[listing_port])
    r.conn_pictures = len(conns[picture_port])
    r.req_listing = reqs[listing_port]
    r.req_pictures = reqs[picture_port]


def check_dir(directory, workload):
    """How many of the workload's pictures are in the directory, whole."""
    _, _, size, _ = WORKLOADS[workload]
    whole = 0
    for entry in os.scandir(directory):
        if entry.name.endswith(".jpg") and entry.stat().st_size == size:
            whole += 1
    return whole


def median(values):
    return statistics.median(values)


def spread(values):
    return max(values) - min(values)


def main_measure(args):
    signal.signal(signal.SIGTERM, stop_measured)
    signal.signal(signal.SIGINT, stop_measured)
    listing_origin = f"https://127.0.0.1:{args.listing_port}"
    picture_origin = f"https://127.0.0.1:{args.picture_port}"
    workloads = [w.strip().upper() for w in args.workloads.split(",") if w.strip()]
    for w in workloads:
        if w not in ORDER:
            sys.exit(f"unknown workload {w}")
    if RERUN in workloads and "W1" not in workloads:
        workloads.insert(0, "W1")  # the rerun needs a directory that W1 filled
    workloads = [w for w in ORDER if w in workloads]

    scratch = args.scratch
    base_env = {k: v for k, v in os.environ.items()
                if not k.lower().endswith("_proxy") and k not in ("SSL_CERT_DIR",)}
    base_env["HOME"] = scratch
    tag_env = dict(base_env, TAGCRAWL_KONACHAN_ORIGIN=listing_origin, SSL_CERT_FILE=args.ca)

    results = {}  # (workload, tool) -> [Run]
    rerun_dir = os.path.join(scratch, "w1-kept")
    failures = []

    def record_run(workload, tool, r, directory, expect):
        count_log(r, str(args.listing_port), str(args.picture_port))
        r.whole = check_dir(directory, "W1" if workload == RERUN else workload)
        ok = r.exit == 0 and not r.timed_out and r.whole == expect
        if not ok:
            with open(os.path.join(scratch, "stderr"), errors="replace") as f:
                last = f.read().strip().splitlines()[-1:] or [""]
            failures.append(f"{workload} {tool}: exit {r.exit}, timed out {r.timed_out}, "
                            f"{r.whole}/{expect} pictures whole; {last[0][:200]}")
        results.setdefault((workload, tool), []).append(r)
        print(f"  {workload} {tool:8s} run {len(results[(workload, tool)])}: "
              f"wall {r.wall:6.2f} s  cpu {r.cpu:6.2f} s  rss {r.rss_mib:6.1f} MiB  "
              f"conns {r.conn_listing}+{r.conn_pictures}  "
              f"requests {r.req_listing}+{r.req_pictures}" + ("" if ok else "  FAILED"),
              file=sys.stderr, flush=True)

    serial = [0]

    def fresh_dir(workload):
        shutil.rmtree(os.path.join(scratch, "w2-last"), ignore_errors=True)
        serial[0] += 1
        d = os.path.join(scratch, f"dl-{serial[0]}")
        os.makedirs(d)
        os.sync()  # the last run's writes reach the disk before this run starts
        return d

    def done_with(workload, d):
        if workload == "W2":  # the others stay until the end (see ORDER)
            os.rename(d, os.path.join(scratch, "w2-last"))

    for workload in workloads:
        if workload == RERUN:
            for _ in range(args.runs):
                os.sync()
                r = run_measured([args.binary, "-tags", "w1", "-dir", rerun_dir], tag_env,
                                 args.timeout, args.log, os.path.join(scratch, "stderr"))
                record_run(RERUN, "tagcrawl", r, rerun_dir, 500)
            continue
        pages, per_page, _, _ = WORKLOADS[workload]
        urls = picture_urls(picture_origin, workload)
        aria_list = os.path.join(scratch, f"{workload}.aria2")
        with open(aria_list, "w") as f:
            f.write("".join(u + "\n" for u in urls))
        curl_config = os.path.join(scratch, f"{workload}.curl")
        with open(curl_config, "w") as f:
            f.write("".join(f'url = "{u}"\n' for u in urls))
        for i in range(args.runs):
            d = fresh_dir(workload)
            r = run_measured([args.binary, "-tags", workload.lower(), "-dir", d], tag_env,
                             args.timeout, args.log, os.path.join(scratch, "stderr"))
            record_run(workload, "tagcrawl", r, d, len(urls))
            if workload == "W1" and i == args.runs - 1:
                os.rename(d, rerun_dir)
            done_with(workload, d)

            d = fresh_dir(workload)
            r = run_measured(
                ["aria2c", "-i", aria_list, "-d", d, "-j", "100", "-x", "1",
                 f"--ca-certificate={args.ca}", "--check-certificate=true",
                 "--console-log-level=warn", "--summary-interval=0",
                 "--download-result=hide", "--auto-file-renaming=false"],
                base_env, args.timeout, args.log, os.path.join(scratch, "stderr"))
            record_run(workload, "aria2c", r, d, len(urls))
            done_with(workload, d)

            d = fresh_dir(workload)
            r = run_measured(
                ["curl", "--parallel", "--parallel-max", "100", "--cacert", args.ca,
                 "--silent", "--show-error", "--fail", "--remote-name-all", "--output-dir", d,
                 "--config", curl_config],
                base_env, args.timeout, args.log, os.path.join(scratch, "stderr"))
            record_run(workload, "curl", r, d, len(urls))
            done_with(workload, d)

    print_table(workloads, results)
    if failures:
        print("\nFailed runs (figures above include them):")
        for f in failures:
            print("  " + f)
        return 1
    return 0


def pauses(workload):
    """The pauses tagcrawl must make: 1 s after each page answered 200, the empty last one too."""
    pages = WORKLOADS["W1" if workload == RERUN else workload][0]
    return pages + 1


def pictures(workload):
    pages, per_page, _, _ = WORKLOADS["W1" if workload == RERUN else workload]
    return pages * per_page


def print_table(workloads, results):
    tools = ["tagcrawl", "aria2c", "curl"]
    head = (f"{'workload':8s} {'tool':8s} {'wall s':>14s} {'beyond pauses s':>16s} "
            f"{'CPU s':>13s} {'CPU ms/pic':>10s} {'peak RSS MiB':>15s} "
            f"{'conns list+pic':>14s} {'requests list+pic':>17s}")
    print()
    print("Figures: median of the runs, and in brackets the spread (max - min).")
    print("'beyond pauses' is the wall time less the pauses tagcrawl must make (1 s after each")
    print("page answered 200, the last empty page included); the baselines make none.")
    print("Connections and requests: the most seen in any run, from nginx's access log.")
    print()
    print(head)
    print("-" * len(head))
    summary = {}
    for w in workloads:
        for tool in tools:
            runs = results.get((w, tool))
            if not runs:
                continue
            pause = pauses(w) if tool == "tagcrawl" else 0
            walls = [r.wall for r in runs]
            beyond = [r.wall - pause for r in runs]
            cpus = [r.cpu for r in runs]
            rss = [r.rss_mib for r in runs]
            s = {
                "runs": len(runs), "wall": median(walls), "beyond": median(beyond),
                "cpu": median(cpus), "rss": median(rss), "rss_max": max(rss),
                "conn_listing": max(r.conn_listing for r in runs),
                "conn_pictures": max(r.conn_pictures for r in runs),
                "req_listing": max(r.req_listing for r in runs),
                "req_pictures": max(r.req_pictures for r in runs),
                "req_listing_min": min(r.req_listing for r in runs),
                "req_pictures_min": min(r.req_pictures for r in runs),
            }
            summary[(w, tool)] = s
            label = w if tool == "tagcrawl" else ""
            conns = (f"{s['conn_listing']}+{s['conn_pictures']}" if tool == "tagcrawl"
                     else f"-+{s['conn_pictures']}")
            reqs = (f"{s['req_listing']}+{s['req_pictures']}" if tool == "tagcrawl"
                    else f"-+{s['req_pictures']}")
            print(f"{label:8s} {tool:8s} "
                  f"{s['wall']:6.2f} [{spread(walls):5.2f}] "
                  f"{s['beyond']:7.2f} [{spread(beyond):5.2f}] "
                  f"{s['cpu']:6.2f} [{spread(cpus):4.2f}] "
                  f"{1000 * s['cpu'] / pictures(w):10.3f} "
                  f"{s['rss']:7.1f} [{spread(rss):5.1f}] "
                  f"{conns:>14s} {reqs:>17s}")

    print()
    print("Ratios tagcrawl / baseline (transfer time = wall beyond the pauses; CPU = user+sys):")
    for w in workloads:
        t = summary.get((w, "tagcrawl"))
        if not t:
            continue
        parts = []
        for tool in ("aria2c", "curl"):
            b = summary.get((w, tool))
            if b:
                parts.append(f"/{tool}: transfer {t['beyond'] / b['wall']:5.2f}, "
                             f"CPU {t['cpu'] / b['cpu']:5.2f}")
        if parts:
            print(f"  {w}  " + "   ".join(parts))

    print()
    print("Targets:")

    def verdict(ok):
        return "met   " if ok else "MISSED"

    for w in ("W1", "W3"):
        t, a = summary.get((w, "tagcrawl")), summary.get((w, "aria2c"))
        if t and a:
            print(f"  {verdict(t['beyond'] <= 1.1 * a['wall'])} {w} wall beyond pauses "
                  f"{t['beyond']:.2f} s <= 1.1 x aria2c {a['wall']:.2f} s = {1.1 * a['wall']:.2f} s")
    t, c = summary.get(("W1", "tagcrawl")), summary.get(("W1", "curl"))
    if t and c:
        tp, cp = 1000 * t["cpu"] / pictures("W1"), 1000 * c["cpu"] / pictures("W1")
        print(f"  {verdict(tp <= cp)} W1 CPU per picture {tp:.3f} ms <= curl's {cp:.3f} ms")
    t = summary.get(("W2", "tagcrawl"))
    if t:
        print(f"  {verdict(t['rss_max'] <= 16)} W2 peak RSS {t['rss_max']:.1f} MiB "
              f"(worst run) <= 16 MiB")
    for w in workloads:
        t = summary.get((w, "tagcrawl"))
        if not t or w == RERUN:
            continue
        in_flight = WORKLOADS[w][1]  # a whole page downloads at once
        ok = t["conn_listing"] == 1 and t["conn_pictures"] <= in_flight
        print(f"  {verdict(ok)} {w} connections: listing {t['conn_listing']} (want 1), "
              f"pictures {t['conn_pictures']} (want <= {in_flight} in flight at once)")
    t = summary.get((RERUN, "tagcrawl"))
    if t:
        want = pauses(RERUN)  # one request per listing page, the empty one included
        ok = (t["req_listing"] == want and t["req_listing_min"] == want
              and t["req_pictures"] == 0)
        print(f"  {verdict(ok)} {RERUN} requests: listing {t['req_listing']} (want {want}), "
              f"pictures {t['req_pictures']} (want 0)")


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    g = sub.add_parser("generate")
    g.add_argument("--site", required=True)
    g.add_argument("--picture-origin", required=True)
    m = sub.add_parser("measure")
    m.add_argument("--binary", required=True)
    m.add_argument("--ca", required=True)
    m.add_argument("--log", required=True)
    m.add_argument("--scratch", required=True)
    m.add_argument("--listing-port", type=int, required=True)
    m.add_argument("--picture-port", type=int, required=True)
    m.add_argument("--runs", type=int, default=3)
    m.add_argument("--workloads", default="W1,W2,W3,W4")
    m.add_argument("--timeout", type=float, default=180)
    args = parser.parse_args()
    if args.command == "generate":
        generate(args)
        return 0
    return main_measure(args)


if __name__ == "__main__":
    sys.exit(main())
