"""Cases of scale: pages of many pictures, limits on open files, a picture that always fails
among many that do not, and runs on a machine that refuses memory or threads."""

import hashlib
import os
import re
import resource
import shutil
import subprocess
from typing import NamedTuple

from harness import (EMPTY, FATAL, case, check, equal, files, gave_one_up, kona, lines_match,
                     page, picture_bytes, rec, table, walk)
from fixtures import _nofile
from testsite import Response


def _pictures(site, count, size, prefix="p"):
    served = {}
    for i in range(count):
        name = "%s%05d.jpg" % (prefix, i)
        served[name] = picture_bytes(name, size)
        site.route("/img/" + name, Response(body=served[name]))
    return served


@case("scale/100 pictures under a limit of 256 open files")
def scale_100_pictures(ctx):
    site, pics = ctx.site(), ctx.site()
    served = _pictures(pics, 100, 30000)
    site.route(kona(1), page(*[rec(pics.url("/img/" + n)) for n in served]))
    site.route(kona(2), EMPTY)
    r = ctx.run([], site=site, preexec=_nofile(256))
    equal(r.rc, 0, "exit status")
    equal(r.errtext, "", "stderr")
    equal(walk(r), [(1, 200, sorted(served)), (2, 200, [])], "stdout")
    equal(files(ctx.dl()), served, "download directory")
    ctx.note("picture connections: %d for 100 pictures" % pics.connections)


@case("scale/100 pictures with one always cut: 99 stored, one given up", slow=True)
def scale_one_always_cut(ctx):
    site, pics = ctx.site(), ctx.site()
    served = _pictures(pics, 99, 30000)
    bad = picture_bytes("cut.jpg", 30000)
    pics.route("/img/cut.jpg", Response(body=bad, cut=10000))
    urls = [pics.url("/img/" + n) for n in served]
    urls.insert(50, pics.url("/img/cut.jpg"))
    site.route(kona(1), page(*[rec(u) for u in urls]))
    site.route(kona(2), EMPTY)
    r = ctx.run([], site=site)
    equal(r.rc, 1, "exit status")
    equal(walk(r), [(1, 200, sorted(served)), (2, 200, [])], "stdout: the walk goes on")
    lines = r.said
    lines_match(lines[1:], gave_one_up("")[1:], "stderr after the give-up line")
    check(lines[0].startswith('giving up on "%s": ' % pics.url("/img/cut.jpg")) and
          lines[0].endswith(" after 5 attempts"), "give-up line %r", lines[0])
    equal(files(ctx.dl()), served, "download directory")
    equal(len(pics.seen("/img/cut.jpg")), 5, "attempts of the cut picture")


@case("scale/a page of 20,000 records under a limit of 1024 open files", slow=True)
def scale_20000_records(ctx):
    if ctx.plain_build_only():
        return
    site = ctx.site()
    pics = ctx.site()
    served = {}
    body = b"".join(b"%05d" % i for i in range(200))  # small pictures, alike but for a header
    for i in range(20000):
        name = "s%05d.jpg" % i
        served[name] = b"%05d" % i + body
        pics.route("/img/" + name, Response(body=served[name]))
    site.route(kona(1), page(*[rec(pics.url("/img/" + n)) for n in served]))
    site.route(kona(2), EMPTY)
    r = ctx.run([], site=site, preexec=_nofile(1024), timeout=110)
    equal(r.rc, 0, "exit status")
    equal(r.errtext, "", "stderr")
    blocks = walk(r)
    equal([b[:2] for b in blocks], [(1, 200), (2, 200)], "pages")
    equal(len(blocks[0][2]), 20000, "pictures announced")
    got = files(ctx.dl())
    equal(len(got), 20000, "pictures stored")
    check(got == served, "a stored picture differs from the served one")
    ctx.note("20,000 pictures in %.1f s over %d connections" % (r.elapsed, pics.connections))


@case("scale/20 pictures over plain http, each answered after 2 s, are all in flight at once")
def scale_plain_http_at_once(ctx):
    site, pics = ctx.site(), ctx.site(tls=False)
    served = {}
    for i in range(20):
        name = "h%02d.jpg" % i
        served[name] = picture_bytes(name, 30000)
        pics.route("/img/" + name, Response(body=served[name], delay=2))
    site.route(kona(1), page(*[rec(pics.url("/img/" + n)) for n in served]))
    site.route(kona(2), EMPTY)
    r = ctx.run([], site=site)
    equal(r.rc, 0, "exit status")
    equal(walk(r), [(1, 200, sorted(served)), (2, 200, [])], "stdout")
    equal(files(ctx.dl()), served, "download directory")
    when = sorted(q.when for q in pics.seen())
    equal(len(when), len(served), "picture requests")
    ctx.note("the 20 requests arrived within %.2f s" % (when[-1] - when[0]))
    # one answer's delay would pass before the last request if any waited for another's answer
    check(when[-1] - when[0] < 1.5, "the requests arrived over %.2f s: some waited for an "
          "answer", when[-1] - when[0])


MIB = 1 << 20


def _small_machine_site(ctx):
    """A page of pictures that takes every kind of thread a run starts: large ones with an MD5
    (hashed beside the event loops), small ones, and ones without an MD5. Returns the listing's
    site and {name: bytes}."""
    site, pics = ctx.site(), ctx.site()
    served, records = {}, []
    for i, (size, md5) in enumerate([(3 * MIB, True), (30000, True), (2 * MIB, False),
                                     (30000, False), (3 * MIB, True)]):
        name = "m%d.jpg" % i
        served[name] = data = picture_bytes(name, size)
        pics.route("/img/" + name, Response(body=data))
        records.append(rec(pics.url("/img/" + name),
                           **({"md5": hashlib.md5(data).hexdigest()} if md5 else {})))
    site.route(kona(1), page(*records))
    site.route(kona(2), EMPTY)
    return site, served


def _left_whole(directory, served):
    """The download directory holds served pictures whole, and partial files that hold the
    start of their picture (kept for the next run): no temporary file, nothing cut under a
    picture's name."""
    for name, data in (files(directory) or {}).items():
        if name.startswith(".") and name.endswith(".part") and name[1:-5] in served:
            check(served[name[1:-5]].startswith(data), "%s is not the start of its picture", name)
        else:
            check(served.get(name) == data, "%r in the download directory is not a whole picture",
                  name)


class SmallMachine(NamedTuple):
    label: str
    address_space: int = 0  # MiB of address space the run may have; 0: no limit
    threads_from: int = 0   # every thread start from this one on fails; 0: none
    rc: int = 1             # the run's exit status
    line: str = "starting a thread: Resource temporarily unavailable"  # stderr's only line
    slow: bool = False


SMALL_MACHINES = [
    SmallMachine("address space of 40 MiB", address_space=40, line=None, slow=True),
    SmallMachine("address space of 70 MiB", address_space=70, line=None, slow=True),
    SmallMachine("address space of 180 MiB", address_space=180, line=None, slow=True),
    SmallMachine("address space of 200 MiB", address_space=200, line=None, slow=True),
    # In the order the run starts them: the signal thread, the two event loops, the parser's
    # of page 1 (which the page does without); then, as the pictures come, a hashing thread
    # or two and the store thread, in either order; then the parser's of page 2.
    SmallMachine("every thread refused", threads_from=1),
    SmallMachine("from the second event loop on", threads_from=3),
    SmallMachine("from the parser's of page 1 on", threads_from=4),
    SmallMachine("from the second after it on: a hashing or the store thread", threads_from=6),
    SmallMachine("from the parser's of page 2 on, or after it", threads_from=8, rc=0, line=""),
]


def _refusing_threads(ctx):
    """The preloaded library that refuses thread starts, built in the case's directory; None
    (with a note) where no C compiler is at hand."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        ctx.note("skipped: no C compiler to build the library that refuses threads")
        return None
    out = os.path.join(ctx.tmp, "refuse_threads.so")
    subprocess.run([cc, "-shared", "-fPIC", "-O2", "-o", out,
                    os.path.join(os.path.dirname(os.path.dirname(__file__)), "refuse_threads.c"),
                    "-ldl"], check=True, capture_output=True)
    return out


@table("scale/a small machine", SMALL_MACHINES)
def scale_small_machine(ctx, row):
    """A run that the system refuses memory or a thread ends the ordinary way: exit 0 or 1
    with a line, never a signal, no temporary file left and no cut picture under its name."""
    if ctx.plain_build_only():  # the sanitizers reserve terabytes and start threads of their own
        return
    extra = {}
    if row.threads_from:
        shim = _refusing_threads(ctx)
        if shim is None:
            return
        extra = {"LD_PRELOAD": shim, "REFUSE_THREADS_FROM": str(row.threads_from)}
    limit = row.address_space * MIB

    def preexec():
        if limit:
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    site, served = _small_machine_site(ctx)
    r = ctx.run([], site=site, timeout=150, preexec=preexec, extra=extra)
    check(r.rc in (0, 1), "exit status %r, want 0 or 1", r.rc)
    check(b"terminate called" not in r.err, "an exception was not caught: %r", r.errtext[-300:])
    if row.line is not None:
        equal(r.rc, row.rc, "exit status")
        # A picture whose partial file held bytes when the run ended is named by the summary
        # after the fatal line; nothing else may follow it.
        said = [ln for ln in r.said
                if not re.match(r"tagcrawl: .* partial files? kept for the next run", ln)]
        equal(said, [row.line] if row.line else [], "stderr")
    elif r.rc == 1:
        check(any(FATAL.match(ln) for ln in r.errtext.splitlines()), "exit 1 without a dated line")
    ctx.note("exit %d: %s" % (r.rc, (r.said or ["all stored"])[-1][:120]))
    if r.rc == 0:
        equal(files(ctx.dl()), served, "download directory")
    _left_whole(ctx.dl(), served)
