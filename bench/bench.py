#!/usr/bin/env python3
"""The benchmark's two halves, driven by bench/run.

generate: writes the load site (listing pages and picture files) that nginx serves.
measure:  runs tagcrawl, aria2c and curl on every workload, reads nginx's access log for the
          connections and requests of each run, prints the table and checks the targets.
"""

import argparse
import ctypes
import hashlib
import json
import os
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time
from dataclasses import dataclass
from typing import Optional

import copies

KIB = 1024
MIB = 1024 * KIB


@dataclass(frozen=True)
class Workload:
    name: str
    pages: int
    per_page: int
    size: int
    hosts: str        # the pair of hosts it uses: "" (HTTP/1.1), "h2-" (HTTP/2), "d20-" (20 ms)
    pictures: str     # the workload whose picture files it fetches (its own name, or W1)
    tags: str         # the listing tag tagcrawl asks for
    rerun: bool       # tagcrawl alone, into the directory a W1 run filled
    description: str
    md5: bool = True  # the listing gives each picture's MD5, which tagcrawl checks
    alone: bool = False  # tagcrawl only: the baselines would fetch the same as on another
    others: bool = False  # into a query directory beside OTHER_QUERIES others (copies.py)


WORKLOADS = {w.name: w for w in [
    Workload("W1", 5, 100, 256 * KIB, "", "W1", "w1", False,
             "5 pages x 100 pictures of 256 KiB"),
    Workload("W2", 2, 100, 8 * MIB, "", "W2", "w2", False,
             "2 pages x 100 pictures of 8 MiB"),
    Workload("W3", 20, 100, 16 * KIB, "", "W3", "w3", False,
             "20 pages x 100 pictures of 16 KiB"),
    Workload("W1N", 5, 100, 256 * KIB, "", "W1", "w1n", False,
             "W1 with a listing that gives no MD5", md5=False, alone=True),
    Workload("W3N", 20, 100, 16 * KIB, "", "W3", "w3n", False,
             "W3 with a listing that gives no MD5", md5=False, alone=True),
    Workload("W4", 5, 100, 256 * KIB, "", "W1", "w1", True,
             "W1 again into the directory a W1 run filled"),
    Workload("H2", 5, 100, 256 * KIB, "h2-", "W1", "h2", False,
             "W1's pictures with listing and picture hosts over HTTP/2"),
    Workload("D20", 5, 100, 256 * KIB, "d20-", "W1", "d20", False,
             "W1's pictures with 20 ms before every answer of both hosts"),
    Workload("W2N", 2, 100, 8 * MIB, "", "W2", "w2n", False,
             "W2 with a listing that gives no MD5: what checking it costs", md5=False,
             alone=True),
    Workload("C1", 5, 100, 256 * KIB, "", "W1", "c1", False,
             "W1's pictures into a query directory beside 200 others of 5,000 files each, "
             "which hold half of them: those are copied", alone=True, others=True),
]}
# Every run writes into a directory of its own. On ext4 without a journal, a file created within
# a minute or so of many deletions first skips the freed inodes one by one, a cost that falls on
# whichever tool creates files next. So the small picture sets stay on disk until the benchmark
# ends (about 3.6 GiB for 3 runs): removed when their workload ends, they would burden the first
# run of the next workload (W1's 500 files a run before W3's 16 KiB pictures). W2's directories
# (1.6 GiB each) are removed after each run instead, to spare the disk: at 200 files each they
# cost the next run little, and W2 runs last so that they cost no small workload anything. W4
# needs the directory that the last W1 run filled.
ORDER = ["W1", "W1N", "W4", "C1", "W3", "W3N", "H2", "D20", "W2", "W2N"]
# Each workload whose listing gives the MD5, and its twin whose listing does not.
MD5_PAIRS = [("W1", "W1N"), ("W3", "W3N"), ("W2", "W2N")]
LARGE = ("W2",)  # the picture sets whose directories go after each run
HOSTS = ["listing", "picture", "h2-listing", "h2-picture", "d20-listing", "d20-picture"]
TOOLS = ["tagcrawl", "before", "aria2c", "curl"]
TAGCRAWLS = ("tagcrawl", "before")  # the program measured, and the one given by --before
# Files a round writes to measure what flushing and naming a file costs (see flush_and_name_ms).
FLOOR_FILES = {"W1": 100, "W3": 100, "W2": 20}


@dataclass(frozen=True)
class Target:
    """tagcrawl's figure on a workload against a limit: factor x a baseline's same figure,
    or an absolute limit when there is no baseline."""
    workload: str
    figure: str
    limit: float
    baseline: Optional[str] = None
    op: str = "<="
    note: str = ""
    against: Optional[str] = None  # the reference is tagcrawl on this other workload


# name: (label, unit, format)
FIGURES = {
    "cpu_per_pic": ("CPU per picture", "ms", "{:.3f}"),
    "user_per_pic": ("user CPU per picture", "ms", "{:.3f}"),
    "sys_per_pic": ("system CPU per picture", "ms", "{:.3f}"),
    "beyond": ("wall beyond pauses", "s", "{:.2f}"),
    "rss": ("peak RSS (median)", "MiB", "{:.1f}"),
    "rss_max": ("peak RSS (worst run)", "MiB", "{:.1f}"),
    "conn_listing": ("listing connections", "", "{:.0f}"),
    "conn_pictures": ("picture connections", "", "{:.0f}"),
    "req_listing": ("listing requests (most)", "", "{:.0f}"),
    "req_listing_min": ("listing requests (fewest)", "", "{:.0f}"),
    "req_pictures": ("picture requests", "", "{:.0f}"),
}

TARGETS = [
    Target("W1", "cpu_per_pic", 1.1, "curl"),
    *(Target(w, "cpu_per_pic", 1.1, "floor",
             note="the durable floor: curl's CPU and a flush and rename per file")
      for w in ("W1", "W3")),
    Target("W3", "cpu_per_pic", 1.25, "curl", note="a flush and rename per file"),
    Target("W2", "cpu_per_pic", 1.1, "curl"),
    Target("W1", "beyond", 1.0, "curl"),
    Target("W3", "beyond", 1.0, "curl"),
    Target("W2", "beyond", 0.6, "curl"),
    Target("W2", "beyond", 1.1, against="W2N", note="what checking the MD5 may cost"),
    *(Target(w, "rss", 1.0, "curl") for w in ("W1", "W2", "W3", "D20")),
    Target("H2", "conn_pictures", 2, note="one per host for each of 2 event loops"),
    Target("H2", "rss_max", 0.75, "curl", note="worst runs"),
    *(Target(w, "conn_listing", 1) for w in ("W1", "W2", "W3", "H2", "D20")),
    *(Target(w, "conn_pictures", 100, note="a page in flight at once")
      for w in ("W1", "W2", "W3", "D20")),
    Target("W4", "req_listing", 6, note="one per page, the empty one included"),
    Target("W4", "req_listing_min", 6, op=">="),
    Target("W4", "req_pictures", 0),
]


def picture_path(workload, page, index):
    w = workload.lower()
    return f"/image/{w}/{w}-p{page:02d}-{index:03d}.jpg"


def parse_ports(text):
    ports = dict(item.split("=", 1) for item in text.split(",") if item)
    missing = [h for h in HOSTS if h not in ports]
    if missing:
        sys.exit(f"bench.py: --ports lacks {', '.join(missing)}")
    return {h: int(p) for h, p in ports.items()}


def origin(ports, host):
    return f"https://127.0.0.1:{ports[host]}"


def picture_urls(ports, w):
    base = origin(ports, w.hosts + "picture")
    return [base + picture_path(w.pictures, p, i)
            for p in range(1, w.pages + 1) for i in range(1, w.per_page + 1)]


# ---------------------------------------------------------------------------------------------
# generate


def post_record(post_id, url, size, md5):
    """A post record shaped like konachan's (the fields tagcrawl reads, and some it skips);
    md5 None leaves the digest out."""
    record = {
        "id": post_id, "tags": "bench landscape sky", "created_at": 1700000000 + post_id,
        "creator_id": 1, "author": "bench", "change": post_id, "source": "", "score": 1,
        "md5": md5, "file_size": size, "file_url": url,
        "is_shown_in_index": True, "preview_url": url, "preview_width": 150,
        "preview_height": 84, "sample_url": url, "sample_width": 1500, "sample_height": 844,
        "jpeg_url": url, "jpeg_width": 1920, "jpeg_height": 1080, "rating": "s",
        "has_children": False, "parent_id": None, "status": "active", "width": 1920,
        "height": 1080, "is_held": False, "frames_pending": [], "frames": [],
    }
    if md5 is None:
        del record["md5"]
    return record


def generate(args):
    site = args.site
    ports = parse_ports(args.ports)
    os.makedirs(os.path.join(site, "listing"), exist_ok=True)
    with open(os.path.join(site, "listing", "empty.json"), "w") as f:
        f.write("[]")
    block = os.urandom(MIB)
    ids = {}  # (picture workload, page, index) -> post id; a picture keeps its id everywhere
    digests = {}  # the same key -> the picture's MD5
    for w in WORKLOADS.values():
        if w.pictures != w.name:
            continue
        os.makedirs(os.path.join(site, "image", w.name.lower()), exist_ok=True)
        for page in range(1, w.pages + 1):
            for index in range(1, w.per_page + 1):
                post_id = len(ids) + 1
                ids[(w.name, page, index)] = post_id
                digest = hashlib.md5()
                with open(site + picture_path(w.name, page, index), "wb") as f:
                    head = post_id.to_bytes(8, "little")  # no two pictures alike
                    f.write(head)
                    digest.update(head)
                    left = w.size - 8
                    while left > 0:
                        piece = block[: min(left, len(block))]
                        f.write(piece)
                        digest.update(piece)
                        left -= len(piece)
                digests[(w.name, page, index)] = digest.hexdigest()
    for w in WORKLOADS.values():
        if w.rerun:
            continue
        listing_dir = os.path.join(site, "listing", w.tags)
        os.makedirs(listing_dir, exist_ok=True)
        base = origin(ports, w.hosts + "picture")
        for page in range(1, w.pages + 1):
            records = [post_record(ids[(w.pictures, page, index)],
                                   base + picture_path(w.pictures, page, index), w.size,
                                   digests[(w.pictures, page, index)] if w.md5 else None)
                       for index in range(1, w.per_page + 1)]
            with open(os.path.join(listing_dir, f"{page}.json"), "w") as f:
                json.dump(records, f, separators=(",", ":"))


# ---------------------------------------------------------------------------------------------
# measure


@dataclass(frozen=True)
class Run:
    """One run of one tool on one workload."""
    workload: str
    tool: str
    wall: float          # s
    cpu: float           # user + system, s, of the tool and the processes it waited for
    user: float
    system: float
    rss_mib: float       # peak resident set
    exit: int
    timed_out: bool
    whole: int           # the workload's pictures found whole in the directory afterwards
    conn_listing: int    # distinct connections seen by the listing host
    conn_pictures: int   # ... by the picture host
    req_listing: int
    req_pictures: int
    bad_status: int      # answers other than 200
    protocols: str       # the HTTP versions of the picture requests, e.g. "1.1" or "2"


@dataclass(frozen=True)
class Measurement:
    wall: float
    cpu: float
    user: float
    system: float
    rss_mib: float
    exit: int
    timed_out: bool
    lines: list


@dataclass(frozen=True)
class Summary:
    """The runs of one tool on one workload: medians, spreads (max - min) and extremes."""
    runs: int
    wall: float
    wall_spread: float
    beyond: float        # wall less the pauses tagcrawl must make; the baselines make none
    beyond_spread: float
    cpu: float
    cpu_spread: float
    cpu_per_pic: float   # ms
    user_per_pic: float  # ms, the median run's by CPU
    sys_per_pic: float   # ms
    rss: float
    rss_spread: float
    rss_max: float
    conn_listing: int    # the most in any run, like the others below
    conn_pictures: int
    req_listing: int
    req_listing_min: int
    req_pictures: int
    protocols: str


current = []  # the process being measured, to stop it when the benchmark is stopped


def stop_measured(signum, frame):
    for proc in current:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    sys.exit(128 + signum)


def run_measured(cmd, env, timeout, log_path, stderr_path):
    """Runs cmd; returns wall time, rusage and the access-log lines it caused.

    The peak RSS comes from GNU time, which forks the tool from its own small process: the
    figure wait4 gives for a child that Python started is at least Python's own (the child
    was forked from it, and Linux keeps that high-water mark across exec)."""
    offset = os.path.getsize(log_path)
    rss_path = stderr_path + ".rss"
    if os.path.exists(rss_path):
        os.remove(rss_path)
    start = time.monotonic()
    with open(stderr_path, "wb") as err:
        proc = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", rss_path] + cmd, env=env, stdin=subprocess.DEVNULL,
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
    rss_kib = 0
    if os.path.exists(rss_path):
        with open(rss_path) as f:
            numbers = [line.strip() for line in f if line.strip().isdigit()]
        rss_kib = int(numbers[-1]) if numbers else 0
    return Measurement(wall=wall, cpu=usage.ru_utime + usage.ru_stime, user=usage.ru_utime,
                       system=usage.ru_stime,
                       rss_mib=rss_kib / 1024,
                       exit=proc.returncode, timed_out=timed_out.is_set(), lines=lines)


def count_log(lines, listing_port, picture_port):
    """Connections, requests and protocols per host, from lines
    'port connection requests status protocol uri'."""
    hosts = {str(listing_port): "listing", str(picture_port): "pictures"}
    conns = {"listing": set(), "pictures": set()}
    reqs = {"listing": 0, "pictures": 0}
    protocols = set()
    bad_status = 0
    for line in lines:
        fields = line.split(" ", 5)
        if len(fields) < 6 or fields[0] not in hosts:
            continue
        host = hosts[fields[0]]
        conns[host].add(fields[1])
        reqs[host] += 1
        if fields[3] != "200":
            bad_status += 1
        if host == "pictures":
            protocols.add(fields[4].removeprefix("HTTP/").removesuffix(".0"))
    return dict(conn_listing=len(conns["listing"]), conn_pictures=len(conns["pictures"]),
                req_listing=reqs["listing"], req_pictures=reqs["pictures"],
                bad_status=bad_status, protocols="+".join(sorted(protocols)) or "-")


def check_dir(directory, w):
    """How many of the workload's pictures are in the directory, whole."""
    whole = 0
    for entry in os.scandir(directory):
        if entry.name.endswith(".jpg") and entry.stat().st_size == w.size:
            whole += 1
    return whole


def spread(values):
    return max(values) - min(values)


def pauses(w):
    """The pauses tagcrawl must make: 1 s between pages, none after the empty last one."""
    return w.pages


def pictures(w):
    return w.pages * w.per_page


def summarise(w, tool, runs):
    pause = pauses(w) if tool in TAGCRAWLS else 0
    walls = [r.wall for r in runs]
    beyond = [r.wall - pause for r in runs]
    cpus = [r.cpu for r in runs]
    rss = [r.rss_mib for r in runs]
    median_run = sorted(runs, key=lambda r: r.cpu)[(len(runs) - 1) // 2]
    return Summary(
        runs=len(runs), wall=statistics.median(walls), wall_spread=spread(walls),
        beyond=statistics.median(beyond), beyond_spread=spread(beyond),
        cpu=statistics.median(cpus), cpu_spread=spread(cpus),
        cpu_per_pic=1000 * statistics.median(cpus) / pictures(w),
        user_per_pic=1000 * median_run.user / pictures(w),
        sys_per_pic=1000 * median_run.system / pictures(w),
        rss=statistics.median(rss), rss_spread=spread(rss), rss_max=max(rss),
        conn_listing=max(r.conn_listing for r in runs),
        conn_pictures=max(r.conn_pictures for r in runs),
        req_listing=max(r.req_listing for r in runs),
        req_listing_min=min(r.req_listing for r in runs),
        req_pictures=max(r.req_pictures for r in runs),
        protocols="+".join(sorted({p for r in runs for p in r.protocols.split("+")
                                   if p != "-"})) or "-")


def count_syscalls(cmd, env, timeout, out_path):
    """Runs cmd once under strace -c -f (every thread and child); returns {syscall: calls},
    or a string saying why there is none."""
    try:
        proc = subprocess.run(["strace", "-c", "-f", "-o", out_path, "--"] + cmd, env=env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, timeout=timeout, start_new_session=True)
    except (OSError, subprocess.TimeoutExpired) as e:
        return f"strace failed: {e}"
    if proc.returncode != 0 or not os.path.exists(out_path):
        err = proc.stderr.decode("utf-8", "replace").strip().splitlines()[-1:] or [""]
        return f"strace: exit {proc.returncode}; {err[0][:200]}"
    calls = {}
    with open(out_path) as f:
        for line in f:
            fields = line.split()
            # "% time  seconds  usecs/call  calls  [errors]  syscall"
            if len(fields) not in (5, 6) or not fields[3].isdigit() or fields[-1] == "total":
                continue
            calls[fields[-1]] = int(fields[3])
    return calls


def hash_cost_ms(size):
    """CPU time of one MD5 over `size` bytes here (Python's hashlib, OpenSSL's code), ms."""
    block = os.urandom(min(size, MIB))
    best = float("inf")
    for _ in range(3):
        start = time.process_time()
        digest = hashlib.md5()
        left = size
        while left > 0:
            digest.update(block[: min(left, len(block))])
            left -= len(block)
        best = min(best, time.process_time() - start)
    return 1000 * best


def drop_cached(directory):
    """Writes out the files in `directory` and drops them from the page cache, so that the
    outputs of earlier runs do not crowd the next run's."""
    os.sync()
    for entry in os.scandir(directory):
        if not entry.is_file(follow_symlinks=False):
            continue
        fd = os.open(entry.path, os.O_RDONLY)
        try:
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


def flush_and_name_ms(directory, size, count):
    """The CPU time per file, ms, that making a written file durable and giving it its name
    costs on this disk, the least a program that never leaves a picture half-written under its
    name pays beyond what curl does: `count` files of `size` bytes are written (not timed),
    then, timed, flushed as one group (writeback started for every file, then each waited for)
    and renamed from a temporary name onto their own, as tagcrawl's store does. Python's own
    cost for the calls (about a microsecond each) is included."""
    os.makedirs(directory)
    libc = ctypes.CDLL(None, use_errno=True)
    libc.sync_file_range.argtypes = [ctypes.c_int, ctypes.c_longlong, ctypes.c_longlong,
                                     ctypes.c_uint]
    block = os.urandom(min(size, MIB))
    fds = []
    for i in range(count):
        fd = os.open(os.path.join(directory, f".{i}.part"), os.O_WRONLY | os.O_CREAT | os.O_EXCL,
                     0o644)
        left = size
        while left > 0:
            left -= os.write(fd, block[: min(left, len(block))])
        fds.append(fd)
    before = resource.getrusage(resource.RUSAGE_SELF)
    for fd in fds:
        libc.sync_file_range(fd, 0, 0, 2)  # SYNC_FILE_RANGE_WRITE
    for fd in fds:
        os.fdatasync(fd)
    for i in range(count):
        os.rename(os.path.join(directory, f".{i}.part"), os.path.join(directory, f"{i}.jpg"))
    after = resource.getrusage(resource.RUSAGE_SELF)
    for fd in fds:
        os.close(fd)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return 1000 * cpu / count


def tool_command(tool, args, w, d, lists):
    if tool in TAGCRAWLS:
        return [args.binary if tool == "tagcrawl" else args.before, "-tags", w.tags, "-dir", d]
    if tool == "aria2c":  # no HTTP/2 in aria2c: on H2 it is offered HTTP/1.1 by ALPN
        return ["aria2c", "-i", lists["aria2c"], "-d", d, "-j", "100", "-x", "1",
                f"--ca-certificate={args.ca}", "--check-certificate=true",
                "--console-log-level=warn", "--summary-interval=0",
                "--download-result=hide", "--auto-file-renaming=false"]
    return (["curl", "--parallel", "--parallel-max", "100"]
            + (["--http2"] if w.hosts == "h2-" else [])
            + ["--cacert", args.ca, "--silent", "--show-error", "--fail", "--remote-name-all",
               "--output-dir", d, "--config", lists["curl"]])


def main_measure(args):
    signal.signal(signal.SIGTERM, stop_measured)
    signal.signal(signal.SIGINT, stop_measured)
    ports = parse_ports(args.ports)
    names = [n.strip().upper() for n in args.workloads.split(",") if n.strip()]
    for n in names:
        if n not in WORKLOADS:
            sys.exit(f"bench.py: unknown workload {n} (known: {', '.join(ORDER)})")
    if "W4" in names and "W1" not in names:
        names.append("W1")  # the rerun needs a directory that W1 filled
    if "C1" in names and "W1" not in names:
        names.append("W1")  # C1 is measured against W1
    workloads = [WORKLOADS[n] for n in ORDER if n in names]

    scratch = args.scratch
    base_env = {k: v for k, v in os.environ.items()
                if not k.lower().endswith("_proxy") and k not in ("SSL_CERT_DIR",)}
    base_env["HOME"] = scratch
    stderr_path = os.path.join(scratch, "stderr")

    results = {}  # (workload, tool) -> [Run]
    syscalls = {}  # (workload, tool) -> {syscall: calls} of one run under strace, or why none
    rerun_dir = os.path.join(scratch, "w1-kept")
    failures = []

    def record_run(w, tool, m, directory):
        counts = count_log(m.lines, ports[w.hosts + "listing"], ports[w.hosts + "picture"])
        r = Run(workload=w.name, tool=tool, wall=m.wall, cpu=m.cpu, user=m.user,
                system=m.system, rss_mib=m.rss_mib,
                exit=m.exit, timed_out=m.timed_out, whole=check_dir(directory, w), **counts)
        ok = (r.exit == 0 and not r.timed_out and r.whole == pictures(w)
              and r.bad_status == 0)
        if not ok:
            with open(stderr_path, errors="replace") as f:
                last = f.read().strip().splitlines()[-1:] or [""]
            failures.append(f"{w.name} {tool}: exit {r.exit}, timed out {r.timed_out}, "
                            f"{r.whole}/{pictures(w)} pictures whole, {r.bad_status} answers "
                            f"not 200; {last[0][:200]}")
        results.setdefault((w.name, tool), []).append(r)
        print(f"  {w.name:3s} {tool:8s} run {len(results[(w.name, tool)])}: "
              f"wall {r.wall:6.2f} s  cpu {r.cpu:6.2f} s (user {r.user:5.2f})  rss {r.rss_mib:6.1f} MiB  "
              f"conns {r.conn_listing}+{r.conn_pictures}  "
              f"requests {r.req_listing}+{r.req_pictures}  HTTP {r.protocols}"
              + ("" if ok else "  FAILED"),
              file=sys.stderr, flush=True)

    serial = [0]

    def fresh_dir():
        serial[0] += 1
        d = os.path.join(scratch, f"dl-{serial[0]}")
        os.makedirs(d)
        os.sync()  # the last run's writes reach the disk before this run starts
        return d

    def remove(d):
        shutil.rmtree(d)
        os.sync()  # its freed blocks and inodes reach the disk before the next run starts

    floor = {}  # workload -> [ms a file to flush and name, one a round]
    ours = ["tagcrawl", "before"] if args.before else ["tagcrawl"]
    others = ["aria2c", "curl"]

    def in_turn(tools, i):
        """The tools of round `i`: the two tagcrawls swap places every other round, so that
        neither always runs first."""
        if args.before and i % 2 == 1:
            return [{"tagcrawl": "before", "before": "tagcrawl"}.get(t, t) for t in tools]
        return tools

    tag_env = {}
    copies_result = None
    for w in workloads:
        tag_env = dict(base_env, TAGCRAWL_KONACHAN_ORIGIN=origin(ports, w.hosts + "listing"),
                       SSL_CERT_FILE=args.ca)
        if w.rerun:
            for i in range(args.runs):
                for tool in in_turn(ours, i):
                    os.sync()
                    m = run_measured(tool_command(tool, args, w, rerun_dir, {}), tag_env,
                                     args.timeout, args.log, stderr_path)
                    record_run(w, tool, m, rerun_dir)
            for tool in ours if args.syscalls else []:
                syscalls[(w.name, tool)] = count_syscalls(
                    tool_command(tool, args, w, rerun_dir, {}), tag_env, args.timeout,
                    os.path.join(scratch, "strace.txt"))
            continue
        if w.others:
            copies_result = copies.measure(args, w, tag_env, origin(ports, "picture"),
                                           stderr_path, record_run, run_measured, post_record,
                                           picture_path)
            continue
        urls = picture_urls(ports, w)
        lists = {"aria2c": os.path.join(scratch, f"{w.name}.aria2"),
                 "curl": os.path.join(scratch, f"{w.name}.curl")}
        with open(lists["aria2c"], "w") as f:
            f.write("".join(u + "\n" for u in urls))
        with open(lists["curl"], "w") as f:
            f.write("".join(f'url = "{u}"\n' for u in urls))
        for i in range(args.runs):
            for tool in in_turn(ours if w.alone else ours + others, i):
                d = fresh_dir()
                m = run_measured(tool_command(tool, args, w, d, lists),
                                 tag_env if tool in TAGCRAWLS else base_env,
                                 args.timeout, args.log, stderr_path)
                record_run(w, tool, m, d)
                if w.name == "W1" and tool == "tagcrawl" and i == args.runs - 1:
                    os.rename(d, rerun_dir)
                    d = rerun_dir
                if w.pictures in LARGE:
                    remove(d)
                else:
                    drop_cached(d)
            # The durable floor, on the same disk in the same round.
            if not w.alone and w.name in FLOOR_FILES:
                serial[0] += 1
                d = os.path.join(scratch, f"floor-{serial[0]}")
                floor.setdefault(w.name, []).append(
                    flush_and_name_ms(d, w.size, FLOOR_FILES[w.name]))
                if w.pictures in LARGE:
                    remove(d)
                else:
                    drop_cached(d)
        # Counted once, outside the timed runs: strace slows a program down several times.
        for tool in (ours if w.alone else ours + ["curl"]) if args.syscalls else []:
            d = fresh_dir()
            syscalls[(w.name, tool)] = count_syscalls(
                tool_command(tool, args, w, d, lists),
                tag_env if tool in TAGCRAWLS else base_env, args.timeout,
                os.path.join(scratch, "strace.txt"))
            if w.pictures in LARGE:
                remove(d)

    summary = {key: summarise(WORKLOADS[key[0]], key[1], runs)
               for key, runs in results.items()}
    for name, costs in floor.items():
        curl = summary.get((name, "curl"))
        if curl:
            summary[(name, "floor")] = Floor(per_file=statistics.median(costs),
                                             per_file_spread=spread(costs),
                                             cpu_per_pic=curl.cpu_per_pic + statistics.median(costs))
    print_table(args, workloads, summary, syscalls)
    print_floor(workloads, summary)
    if args.before:
        print_paired(workloads, results)
    if copies_result is not None:
        copies.report(copies_result, summary)
    if args.perf:
        w = WORKLOADS.get(args.perf_workload)
        if w is None or w.rerun:
            sys.exit(f"bench.py: cannot profile workload {args.perf_workload}")
        profile(args, w, dict(base_env, SSL_CERT_FILE=args.ca,
                              TAGCRAWL_KONACHAN_ORIGIN=origin(ports, w.hosts + "listing")),
                fresh_dir())
    if failures:
        print("\nFailed runs (figures above include them):")
        for f in failures:
            print("  " + f)
        return 1
    return 0


@dataclass(frozen=True)
class Floor:
    """The durable floor of a workload: curl's CPU per picture and what flushing and naming a
    file costs on the same disk (flush_and_name_ms, the median of the rounds)."""
    per_file: float         # ms
    per_file_spread: float  # ms
    cpu_per_pic: float      # ms


def print_floor(workloads, summary):
    rows = [(w, summary[(w.name, "floor")]) for w in workloads if (w.name, "floor") in summary]
    if not rows:
        return
    print()
    print("The durable floor: curl's CPU per picture, and a flush and a rename per file measured")
    print("on the same disk in each round (writeback of a group started at once, then each file")
    print("waited for, then renamed; median of the rounds, spread in brackets):")
    for w, f in rows:
        curl = summary[(w.name, "curl")]
        line = (f"  {w.name:4s} curl {curl.cpu_per_pic:.3f} + flush and name {f.per_file:.3f} "
                f"[{f.per_file_spread:.3f}] = {f.cpu_per_pic:.3f} ms a picture")
        for tool in TAGCRAWLS:
            t = summary.get((w.name, tool))
            if t:
                line += f"; {tool} {t.cpu_per_pic:.3f} = {t.cpu_per_pic / f.cpu_per_pic:.2f} x"
        print(line)


def print_paired(workloads, results):
    """tagcrawl against the binary given by --before, round by round."""
    print()
    print("Paired rounds, tagcrawl / before (each round runs both, one right after the other):")
    print("the median ratio of the rounds, and in brackets the least and the greatest.")
    for w in workloads:
        after, before = results.get((w.name, "tagcrawl"), []), results.get((w.name, "before"), [])
        n = min(len(after), len(before))
        if n == 0:
            continue
        pause = pauses(w)

        def ratios(figure):
            values = sorted(figure(a) / figure(b) for a, b in zip(after[:n], before[:n])
                            if figure(b) > 0)
            if not values:
                return "-"
            return f"{statistics.median(values):.3f} [{values[0]:.3f}-{values[-1]:.3f}]"

        print(f"  {w.name:4s} {n} rounds: CPU {ratios(lambda r: r.cpu)}, "
              f"user {ratios(lambda r: r.user)}, system {ratios(lambda r: r.system)}, "
              f"wall beyond the pauses {ratios(lambda r: r.wall - pause)}, "
              f"peak RSS {ratios(lambda r: r.rss_mib)}")


def print_table(args, workloads, summary, syscalls):
    head = (f"{'workload':8s} {'tool':8s} {'HTTP':>4s} {'wall s':>14s} {'beyond pauses s':>15s} "
            f"{'CPU s':>13s} {'CPU ms/pic':>10s} {'user+sys ms/pic':>15s} {'peak RSS MiB':>15s} "
            f"{'conns list+pic':>14s} {'requests list+pic':>17s}")
    print()
    print(f"Pictures written to a scratch directory on {args.scratch_fs}.")
    print("Figures: median of the runs, and in brackets the spread (max - min).")
    print("'beyond pauses' is the wall time less the pauses tagcrawl must make (1 s after each")
    print("page of posts, none after the empty page that ends the walk); the baselines make none.")
    print("Connections and requests: the most seen in any run, from nginx's access log;")
    print("HTTP: the protocol versions of the picture requests. user+sys: the user and system")
    print("CPU time per picture of the run whose CPU time is the median.")
    print("Workloads:")
    for w in workloads:
        print(f"  {w.name:4s} {w.description}")
    if any(w.name == "H2" for w in workloads):
        print("  (aria2c does not speak HTTP/2: on H2 it fetches over HTTP/1.1 from the same")
        print("  hosts, which offer both; curl runs there with --http2)")
    print()
    print(head)
    print("-" * len(head))
    for w in workloads:
        for tool in TOOLS:
            s = summary.get((w.name, tool))
            if not s:
                continue
            label = w.name if tool == "tagcrawl" else ""
            conns = (f"{s.conn_listing}+{s.conn_pictures}" if tool in TAGCRAWLS
                     else f"-+{s.conn_pictures}")
            reqs = (f"{s.req_listing}+{s.req_pictures}" if tool in TAGCRAWLS
                    else f"-+{s.req_pictures}")
            print(f"{label:8s} {tool:8s} {s.protocols:>4s} "
                  f"{s.wall:6.2f} [{s.wall_spread:5.2f}] "
                  f"{s.beyond:6.2f} [{s.beyond_spread:5.2f}] "
                  f"{s.cpu:6.2f} [{s.cpu_spread:4.2f}] "
                  f"{s.cpu_per_pic:10.3f} "
                  f"{s.user_per_pic:7.3f}+{s.sys_per_pic:7.3f} "
                  f"{s.rss:7.1f} [{s.rss_spread:5.1f}] "
                  f"{conns:>14s} {reqs:>17s}")

    print()
    print("Ratios tagcrawl / baseline, for information (transfer time = wall beyond the pauses;")
    print("CPU = user+sys; RSS = peak resident set):")
    for w in workloads:
        t = summary.get((w.name, "tagcrawl"))
        if not t:
            continue
        parts = []
        for tool in ("aria2c", "curl"):
            b = summary.get((w.name, tool))
            if b:
                parts.append(f"/{tool}: transfer {t.beyond / b.wall:5.2f}, "
                             f"CPU {t.cpu / b.cpu:5.2f}, RSS {t.rss / b.rss:5.2f}")
        if parts:
            print(f"  {w.name:4s} " + "   ".join(parts))

    pairs = [(a, b) for a, b in MD5_PAIRS
             if summary.get((a, "tagcrawl")) and summary.get((b, "tagcrawl"))]
    if pairs:
        print()
        print("What the MD5 check costs tagcrawl (a listing with the MD5 against one without;")
        print("'the hash alone': one MD5 of a picture's bytes here, OpenSSL's code through")
        print("Python's hashlib, the least the check can cost):")
        for a, b in pairs:
            checked, unchecked = summary[(a, "tagcrawl")], summary[(b, "tagcrawl")]
            cost = checked.cpu_per_pic - unchecked.cpu_per_pic
            alone = hash_cost_ms(WORKLOADS[a].size)
            print(f"  {a:3s} {checked.cpu_per_pic:7.3f} ms CPU per picture "
                  f"(user {checked.user_per_pic:.3f} + sys {checked.sys_per_pic:.3f}), "
                  f"{b} {unchecked.cpu_per_pic:7.3f} "
                  f"({unchecked.user_per_pic:.3f} + {unchecked.sys_per_pic:.3f}): "
                  f"{cost:+.3f} ms ({cost / unchecked.cpu_per_pic * 100:+.0f} %), the hash alone "
                  f"{alone:.3f} ms; wall beyond the pauses {checked.beyond:.2f} s against "
                  f"{unchecked.beyond:.2f} s")

    if syscalls:
        print()
        print("System calls per picture, from one more run of each under strace -c -f (not")
        print("timed; every thread and child counted), with those that make 0.05 a picture")
        print("or more:")
        for w in workloads:
            for tool in TOOLS:
                counted = syscalls.get((w.name, tool))
                if counted is None:
                    continue
                label = w.name if tool == "tagcrawl" else ""
                if isinstance(counted, str):
                    print(f"  {label:4s} {tool:8s} {counted}")
                    continue
                n = pictures(w)
                total = sum(counted.values()) / n
                top = sorted(((c / n, name) for name, c in counted.items() if c / n >= 0.05),
                             reverse=True)
                print(f"  {label:4s} {tool:8s} {total:7.2f}: "
                      + ", ".join(f"{name} {per:.2f}" for per, name in top))

    print()
    print("Targets (ratio = tagcrawl's figure / the reference's; met when the ratio is")
    print("within the limit):")
    run = {w.name for w in workloads}
    for target in sorted(TARGETS, key=lambda t: ORDER.index(t.workload)):
        if target.workload in run:
            print("  " + judge(target, summary))


def judge(target, summary):
    """One line: the figure, its reference, the ratio and whether the target was met."""
    label, unit, fmt = FIGURES[target.figure]
    unit = f" {unit}" if unit else ""
    what = f"{target.workload:4s} {label:26s}"
    t = summary.get((target.workload, "tagcrawl"))
    if target.against:
        b = summary.get((target.against, "tagcrawl"))
        if not b:
            return f"-       {what} not run (against {target.against})"
    else:
        b = summary.get((target.workload, target.baseline)) if target.baseline else None
    if not t or (target.baseline and not b):
        return f"-       {what} not run"
    value = getattr(t, target.figure)
    if b:
        base = getattr(b, target.figure)
        limit = base * target.limit  # in the figure's unit
        ratio = value / base if base else float("inf")
        want = target.limit
        reference = (f"tagcrawl on {target.against}" if target.against else target.baseline)
        reference += f" {fmt.format(base)}{unit}"
        if target.limit != 1:
            reference += f" x {target.limit:g} = {fmt.format(limit)}{unit}"
    else:
        limit = target.limit
        ratio = value / limit if limit else None
        want = 1.0
        reference = f"limit {fmt.format(limit)}{unit}"
    ok = value <= limit if target.op == "<=" else value >= limit
    shown = "- (want none)" if ratio is None else f"{ratio:.2f} (want {target.op} {want:.2f})"
    line = (f"{'met' if ok else 'missed':7s} {what} tagcrawl {fmt.format(value)}{unit}, "
            f"{reference}: ratio {shown}")
    return line + (f"; {target.note}" if target.note else "")


def profile(args, w, env, d):
    """One tagcrawl run of the workload under perf record -g, split by shared library."""
    print()
    data = os.path.join(args.scratch, "perf.data")
    cmd = ["perf", "record", "-g", "-o", data, "--"] + tool_command("tagcrawl", args, w, d, {})
    try:
        rec = subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, timeout=args.timeout)
    except (OSError, subprocess.TimeoutExpired) as e:
        print(f"perf: could not record a profile here ({e})")
        return
    err = rec.stderr.decode("utf-8", "replace").strip().splitlines()
    if rec.returncode != 0 or not os.path.exists(data):
        why = next((line for line in err if not line.startswith("[ perf record")), "")
        print(f"perf: could not record a profile here (exit {rec.returncode}; {why[:200]})")
        return
    rep = subprocess.run(["perf", "report", "-i", data, "--stdio", "--sort", "dso",
                          "--no-children", "-g", "none", "--percent-limit", "0.5"],
                         stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
    lines = [line for line in rep.stdout.decode("utf-8", "replace").splitlines()
             if line.strip() and not line.startswith("#")]
    if rep.returncode != 0 or not lines:
        print(f"perf: could not read the profile (exit {rep.returncode})")
        return
    whole = check_dir(d, w)
    print(f"Profile of one tagcrawl run of {w.name} (perf record -g; {whole}/{pictures(w)} "
          f"pictures whole), samples by shared library, 0.5 % and more:")
    for line in lines[:15]:
        print("  " + line.rstrip())
    rep = subprocess.run(["perf", "report", "-i", data, "--stdio", "--sort", "dso,symbol",
                          "--no-children", "-g", "none", "--percent-limit", "0.7"],
                         stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
    lines = [line for line in rep.stdout.decode("utf-8", "replace").splitlines()
             if line.strip() and not line.startswith("#")]
    if lines:
        print("Busiest functions, 0.7 % and more:")
        for line in lines[:30]:
            print("  " + line.rstrip())


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    g = sub.add_parser("generate")
    g.add_argument("--site", required=True)
    g.add_argument("--ports", required=True, help="host=port,... for " + ",".join(HOSTS))
    m = sub.add_parser("measure")
    m.add_argument("--binary", required=True)
    m.add_argument("--before", default="")
    m.add_argument("--ca", required=True)
    m.add_argument("--log", required=True)
    m.add_argument("--scratch", required=True)
    m.add_argument("--site", required=True, help="the load site that generate wrote")
    m.add_argument("--scratch-fs", default="an unknown file system")
    m.add_argument("--ports", required=True, help="host=port,... for " + ",".join(HOSTS))
    m.add_argument("--runs", type=int, default=3)
    m.add_argument("--workloads", default=",".join(ORDER))
    m.add_argument("--timeout", type=float, default=180)
    m.add_argument("--perf", action="store_true")
    m.add_argument("--no-syscalls", dest="syscalls", action="store_false")
    m.add_argument("--perf-workload", default="W1")
    args = parser.parse_args()
    if args.command == "generate":
        generate(args)
        return 0
    return main_measure(args)


if __name__ == "__main__":
    sys.exit(main())
