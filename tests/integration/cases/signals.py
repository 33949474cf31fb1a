"""Cases of signals: a run ended by a signal leaves only whole pictures, and a signal
ignored at the start stays ignored."""

import signal
import time

from harness import EMPTY, SIGNALS, equal, files, interrupt, kona, page, picture_bytes, rec, table
from fixtures import Disk, listing, rerun_whole, serve, unnamed_files
from testsite import Response, head, routed


@table("signal", SIGNALS)
def interrupted_by_signal(ctx, sig):
    site = ctx.site()
    site.route("/img/s.jpg", Response(body=picture_bytes("s", 60000), stall=(30000, 20)))
    site.route("/img/t.jpg", Response(body=picture_bytes("t")))
    site.route(kona(1), page(rec(site.url("/img/s.jpg")), rec(site.url("/img/t.jpg"))))
    p = ctx.start([], site=site)
    try:
        interrupt(p, site, sig.number)
    finally:
        r = ctx.finish(p)
    equal(r.rc, sig.rc, "exit status")
    got = files(ctx.dl())
    equal(sorted(n for n in got if n != "t.jpg"), [], "entries left besides the finished t.jpg")


@table("signal ignored at start", [SIGNALS[0], SIGNALS[2]])
def signal_ignored_at_start(ctx, sig):
    """A signal ignored when the run starts (nohup, a background job of a script) stays
    ignored."""
    site = ctx.site()
    url, data = serve(site, "/img/s.jpg", stall=(1000, 1.0))
    site.route(kona(1), page(rec(url)))
    site.route(kona(2), EMPTY)
    p = ctx.start([], site=site, preexec=lambda: signal.signal(sig.number, signal.SIG_IGN))
    try:
        interrupt(p, site, sig.number)
    finally:
        r = ctx.finish(p)
    equal(r.rc, 0, "exit status")
    equal(files(ctx.dl()), {"s.jpg": data}, "download directory")


@table("fault interrupted", SIGNALS)
def fault_interrupted(ctx, sig):
    """Many pictures mid-body at once: every file being written goes (these pictures have no
    MD5, so their files have no name: the process's descriptors show them)."""
    site, slow = ctx.site(), ctx.raw_site()
    served = {"%02d.jpg" % i: picture_bytes("%02d" % i, 100000) for i in range(12)}
    body = lambda target: served[target.rsplit("/", 1)[-1]]  # noqa: E731
    slow.answer = routed(lambda t: (head(200, len(body(t))) + body(t)[:50000], "hold"))
    listing(site, *[slow.url("/img/" + n) for n in served])
    disk = Disk(ctx)
    p = disk.start(site=site)
    deadline = time.monotonic() + 20
    while (slow.holding < len(served) or len(unnamed_files(p.pid, disk.dir)) < len(served)) \
            and time.monotonic() < deadline:
        time.sleep(0.05)
    equal(slow.holding, len(served), "pictures mid-body")
    equal(len(unnamed_files(p.pid, disk.dir)), len(served),
          "unnamed files while the pictures are mid-body")
    equal(sorted(files(disk.dir) or {}), [], "named files while the pictures are mid-body")
    p.send_signal(sig.number)
    disk.finish(p, timeout=30, rc=sig.rc, stdout=[(1, 200, [])], want={})
    slow.answer = routed(lambda t: (head(200, len(body(t))) + body(t), "close"))
    rerun_whole(disk, site, served)
