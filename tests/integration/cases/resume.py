"""Cases of going on from a cut: a picture's kept bytes asked for with a Range in the
same run or the next, partial files that earlier runs left or someone planted, runs killed at
random, and two runs at once into one directory."""

import fcntl
import os
import random
import signal
import time
from typing import Callable, NamedTuple, Optional

from harness import (EMPTY, Signal, case, check, equal, files, kona, page, picture_bytes, rec,
                     table, walk)
from fixtures import BIG, Disk, _gz, _md5, _nofile, rerun_whole, stored_quietly, unnamed_files
from testsite import Response, head, in_turn, partial, ranged, raw, routed, whole


CUT = 131088
ETAG = '"v1"'
LAST_MODIFIED = "Sat, 19 Dec 2026 10:00:00 GMT"
RANGE = "bytes=%d-" % CUT


def _gz_cut(data):
    z = _gz(data)
    return raw(head(200, len(z), (("Content-Encoding", "gzip"), ("ETag", ETAG))) +
               z[:len(z) // 2])


class Resumed(NamedTuple):
    """A picture whose first answer, with HEADERS, is cut after CUT bytes (first(data), when
    given, makes that answer instead); then(data) gives the answers after it, in turn; md5:
    the record gives the picture's MD5. ranges: the Range and If-Range each request carries,
    in turn (None: absent)."""
    label: str
    headers: tuple
    then: Callable
    ranges: list
    md5: bool = False
    first: Optional[Callable] = None


NO_RANGE = (None, None)


def _lying_bytes(content_range, body, length=True):
    """A 206 with CONTENT_RANGE whose body is BODY, with a Content-Length that tells its length
    (or none: the body ends when the connection closes)."""
    return head(206, len(body) if length else None, (("Content-Range", content_range),)) \
        .replace(b" Other", b" Partial") + body


def _lying(content_range, body, length=True):
    """An answer of _lying_bytes."""
    return raw(_lying_bytes(content_range, body, length))


@table("resumed", [
    Resumed("strong ETag", (("ETag", ETAG),), lambda d: [ranged(d, CUT)],
            [NO_RANGE, (RANGE, ETAG)]),
    Resumed("strong ETag, the rest through a redirect", (("ETag", ETAG),),
            lambda d: [raw(head(302, 0, (("Location", "/img/moved.jpg"),))), ranged(d, CUT)],
            [NO_RANGE, (RANGE, ETAG), (RANGE, ETAG)]),
    Resumed("weak ETag: Last-Modified", (("ETag", 'W/"v1"'), ("Last-Modified", LAST_MODIFIED)),
            lambda d: [ranged(d, CUT)], [NO_RANGE, (RANGE, LAST_MODIFIED)]),
    Resumed("MD5 only", (), lambda d: [ranged(d, CUT)], [NO_RANGE, (RANGE, None)], md5=True),
    Resumed("Range ignored: a 200 starts over", (("ETag", ETAG),), lambda d: [whole(d)],
            [NO_RANGE, (RANGE, ETAG)]),
    Resumed("416", (("ETag", ETAG),),
            lambda d: [raw(head(416, 0, (("Content-Range", "bytes */%d" % len(d)),))), whole(d)],
            [NO_RANGE, (RANGE, ETAG), NO_RANGE]),
    Resumed("206 from the wrong byte", (("ETag", ETAG),), lambda d: [ranged(d, 0), whole(d)],
            [NO_RANGE, (RANGE, ETAG), NO_RANGE]),
    Resumed("206 of another whole", (("ETag", ETAG),),
            lambda d: [ranged(d + b"tail", CUT), whole(d)], [NO_RANGE, (RANGE, ETAG), NO_RANGE]),
    Resumed("206 shorter than its Content-Range", (("ETag", ETAG),),
            lambda d: [_lying("bytes %d-%d/%d" % (CUT, len(d) - 1, len(d)), d[CUT:-10]),
                       whole(d)], [NO_RANGE, (RANGE, ETAG), NO_RANGE]),
    Resumed("206 longer than its Content-Range", (("ETag", ETAG),),
            lambda d: [_lying("bytes %d-%d/%d" % (CUT, len(d) - 1, len(d)), d[CUT:] + b"x" * 10),
                       whole(d)], [NO_RANGE, (RANGE, ETAG), NO_RANGE]),
    Resumed("206 shorter than its Content-Range, no Content-Length", (("ETag", ETAG),),
            lambda d: [_lying("bytes %d-%d/%d" % (CUT, len(d) - 1, len(d)), d[CUT:-10],
                              length=False), whole(d)], [NO_RANGE, (RANGE, ETAG), NO_RANGE]),
    Resumed("206 longer than its Content-Range, no Content-Length", (("ETag", ETAG),),
            lambda d: [_lying("bytes %d-%d/%d" % (CUT, len(d) - 1, len(d)),
                              d[CUT:] + b"x" * 10, length=False), whole(d)],
            [NO_RANGE, (RANGE, ETAG), NO_RANGE]),
    Resumed("206 past the first answer's length", (("ETag", ETAG),),
            lambda d: [_lying("bytes %d-%d/*" % (CUT, len(d) + 9), d[CUT:] + b"x" * 10),
                       whole(d)], [NO_RANGE, (RANGE, ETAG), NO_RANGE]),
    Resumed("206 short of the first answer's length", (("ETag", ETAG),),
            lambda d: [_lying("bytes %d-%d/*" % (CUT, len(d) - 11), d[CUT:-10]), whole(d)],
            [NO_RANGE, (RANGE, ETAG), NO_RANGE]),
    Resumed("206 with another ETag", (("ETag", ETAG),),
            lambda d: [ranged(d, CUT, headers=(("ETag", '"v2"'),)), whole(d)],
            [NO_RANGE, (RANGE, ETAG), NO_RANGE]),
    Resumed("changed body caught by the MD5", (),
            lambda d: [ranged(d, CUT), whole(d)], [NO_RANGE, (RANGE, None), NO_RANGE], md5=True,
            first=lambda d: partial(picture_bytes("the old file", len(d)), CUT, "close")),
    Resumed("no validator and no MD5: no Range", (), lambda d: [whole(d)], [NO_RANGE, NO_RANGE]),
    Resumed("a coded body is not gone on from", (), lambda d: [whole(d)], [NO_RANGE, NO_RANGE],
            md5=True, first=_gz_cut),
])
def resumed(ctx, row):
    """The picture is stored whole in the same run, from the kept bytes when it can be, with
    nothing said of the failed attempts and nothing else left in the directory."""
    site, srv = ctx.site(), ctx.raw_site(tls=False)
    data = picture_bytes("r.jpg", BIG)
    cut = row.first(data) if row.first else partial(data, CUT, "close", row.headers)
    srv.answer = in_turn(cut, *row.then(data))
    url = srv.url("/img/r.jpg")
    site.route(kona(1), page(rec(url, **({"md5": _md5(data)} if row.md5 else {}))))
    site.route(kona(2), EMPTY)
    stored_quietly(ctx, site, {"r.jpg": data})
    equal([(h.get("range"), h.get("if-range")) for h in srv.heads], row.ranges,
          "Range and If-Range of each request")


@table("resumed on the rerun", [Signal("after SIGINT", signal.SIGINT, 130),
                                Signal("after SIGKILL", signal.SIGKILL, -signal.SIGKILL)])
def resumed_rerun(ctx, sig):
    """A run ends while a picture with an MD5 is mid-body: its bytes stay as .NAME.part (a
    picture without one leaves nothing, its bytes being in a file with no name), and the rerun
    asks for the rest and stores the picture whole."""
    site, srv = ctx.site(), ctx.raw_site(tls=False)
    data, other = picture_bytes("r.jpg", BIG), picture_bytes("o.jpg", BIG)
    bodies = {"/img/r.jpg": data, "/img/o.jpg": other}
    srv.answer = routed(lambda t: (head(200, BIG) + bodies[t][:CUT], "hold"))
    site.route(kona(1), page(rec(srv.url("/img/r.jpg"), md5=_md5(data)),
                             rec(srv.url("/img/o.jpg"))))
    site.route(kona(2), EMPTY)
    disk = Disk(ctx)
    p = disk.start(site=site)
    part = os.path.join(disk.dir, ".r.jpg.part")

    def sizes():
        named = [len(v) for v in (files(disk.dir) or {}).values()]
        unnamed = []
        for path in unnamed_files(p.pid, disk.dir):
            try:
                unnamed.append(os.stat(path).st_size)
            except OSError:
                pass
        return sorted(named + unnamed)
    deadline = time.monotonic() + 20
    while (srv.holding < 2 or sizes() != [CUT, CUT]) and time.monotonic() < deadline:
        time.sleep(0.05)
    equal(sizes(), [CUT, CUT], "bytes written of each picture before the signal")
    p.send_signal(sig.number)
    disk.finish(p, timeout=30, rc=sig.rc)
    left = files(disk.dir)
    equal(left.get(".r.jpg.part"), data[:CUT], "the partial file")
    equal(sorted(set(left) - {".r.jpg.part"}), [], "files beside the partial one")
    check(os.path.exists(part), "no partial file")
    heads = len(srv.heads)

    def rest(conn, site_):
        line, headers = site_.read_head(conn)
        target, ranges = line.split()[1], headers.get("range")
        body = bodies[target]
        if ranges == RANGE and target == "/img/r.jpg":
            piece = body[CUT:]
            conn.sendall(head(206, len(piece), (("Content-Range", "bytes %d-%d/%d"
                                                 % (CUT, BIG - 1, BIG)),)) + piece)
        else:
            conn.sendall(head(200, len(body)) + body)
    srv.answer = rest
    rerun_whole(disk, site, {"r.jpg": data, "o.jpg": other})
    got = {h.get("range") for h in srv.heads[heads:]}
    equal(sorted(got, key=str), sorted({RANGE, None}, key=str),
          "Range of the rerun's requests (the picture with an MD5 from its partial file on)")


@case("resumed/300 pictures cut once under a limit of 256 open files are all stored")
def cut_under_nofile(ctx):
    """While they wait for their next attempt, the cut pictures hold no descriptor: half keep
    their bytes in partial files (the records give their MD5), half in temporary files (their
    answers give a strong ETag)."""
    site, pics = ctx.site(), ctx.site(tls=False)
    size, cut = 20000, 10000
    served, records = {}, []
    for i in range(300):
        name = "c%03d.jpg" % i
        data = served[name] = picture_bytes(name, size)
        pics.route("/img/" + name, Response(body=data, headers={"ETag": ETAG}, cut=cut),
                   Response(206, data[cut:], {"Content-Range": "bytes %d-%d/%d"
                                              % (cut, size - 1, size)}))
        records.append(rec(pics.url("/img/" + name), **({"md5": _md5(data)} if i % 2 else {})))
    site.route(kona(1), page(*records))
    site.route(kona(2), EMPTY)
    r = Disk(ctx).run(site=site, preexec=_nofile(256), timeout=120, stderr="",
                      stdout=[(1, 200, sorted(served)), (2, 200, [])], want=served)
    ctx.note("300 cut pictures stored in %.1f s" % r.elapsed)
    ranges = sorted((r.path, r.headers.get("range") or "") for r in pics.seen())
    equal(ranges, sorted([("/img/" + n, "") for n in served] +
                         [("/img/" + n, "bytes=%d-" % cut) for n in served]),
          "each picture asked for whole, then for the rest")


@case("resumed/runs killed at random while pictures without an MD5 arrive leave only whole ones")
def killed_at_random(ctx):
    """A picture without an MD5 is received into a file with no name, which gets the picture's
    name only once it is whole and on disk: whenever a SIGKILL comes, the directory holds whole
    pictures and nothing else, and the next run fetches the rest."""
    site, pics = ctx.site(), ctx.site(tls=False)
    rng = random.Random(25)
    served, records = {}, []
    for i in range(60):
        name = "k%02d.jpg" % i
        data = served[name] = picture_bytes(name, 20000 + 977 * i)
        # part of the body, a pause, the rest: kills land while bodies are half written
        pics.route("/img/" + name, Response(body=data, stall=(rng.randrange(1, len(data)),
                                                              rng.uniform(0.3, 1.5))))
        records.append(rec(pics.url("/img/" + name)))
    site.route(kona(1), page(*records))
    site.route(kona(2), EMPTY)
    disk = Disk(ctx)
    stored, counts = set(), []
    for round_ in range(6):
        p = disk.start(site=site)
        time.sleep(rng.uniform(0.2, 1.2))
        p.send_signal(signal.SIGKILL)
        ctx.finish(p, timeout=30)
        got = disk.check_subset(served)
        check(stored <= got, "round %d lost pictures stored before: %r", round_, stored - got)
        counts.append(len(got))
        stored = got
    ctx.note("pictures stored after each kill: %s of %d" % (counts, len(served)))
    rerun_whole(disk, site, served)


@case("resumed/two runs at once into one directory both end with whole pictures")
def two_runs_at_once(ctx):
    site, srv = ctx.site(), ctx.raw_site(tls=False)
    served = {"%02d.jpg" % i: picture_bytes("%02d" % i, BIG) for i in range(6)}

    def slow(conn, site_):
        body = served[site_.read_request(conn).split()[1].rsplit("/", 1)[-1]]
        conn.sendall(head(200, len(body)) + body[:CUT])
        time.sleep(3)  # time enough for the second run to start and find the pictures absent
        conn.sendall(body[CUT:])
    srv.answer = slow
    site.route(kona(1), page(*[rec(srv.url("/img/" + n), md5=_md5(d)) for n, d in served.items()]))
    site.route(kona(2), EMPTY)
    disk = Disk(ctx)
    a = disk.start(site=site)
    deadline = time.monotonic() + 20
    while len(srv.requests) < len(served) and time.monotonic() < deadline:
        time.sleep(0.05)
    b = ctx.start([], site=site)
    # the second run finds the partial files held and writes under temporary names
    temps = set()
    while len(temps) < len(served) and time.monotonic() < deadline:
        temps |= {n for n in os.listdir(disk.dir) if n.startswith(".tagcrawl-")}
        time.sleep(0.02)
    equal(len(temps), len(served), "temporary files of the second run")
    ra, rb = ctx.finish(a), ctx.finish(b)
    for name, r in (("first", ra), ("second", rb)):
        disk.expect(r, stderr="", of="the %s run" % name)
        equal(walk(r)[-1], (2, 200, []), "last page of the %s run" % name)
    equal(len(srv.requests), 2 * len(served), "picture requests: each run fetched each")
    equal([h.get("range") for h in srv.heads], [None] * 2 * len(served), "Range headers")
    disk.check(served)


class Planted(NamedTuple):
    """What stands under a picture's partial file name before the run: plant(disk, data) puts
    it there and returns what the directory shows of it."""
    label: str
    plant: Callable
    root: bool = False              # only root can make it


def _hard_link(content):
    def plant(disk, data):
        target = os.path.join(disk.outside, "linked.jpg")
        with open(target, "wb") as f:
            f.write(content(data))
        os.link(target, os.path.join(disk.dir, ".p.jpg.part"))
        return content(data)
    return plant


def _fifo(disk, data):
    os.mkfifo(os.path.join(disk.dir, ".p.jpg.part"))
    return "fifo"


def _directory(disk, data):
    os.mkdir(os.path.join(disk.dir, ".p.jpg.part"))
    return "dir"


def _theirs(disk, data):
    path = os.path.join(disk.dir, ".p.jpg.part")
    with open(path, "wb") as f:
        f.write(data[:CUT])
    os.chmod(path, 0o666)
    os.chown(path, 65534, 65534)
    return data[:CUT]


@table("partial file planted", [
    Planted("a hard link holding a start of the picture", _hard_link(lambda d: d[:CUT])),
    Planted("a hard link holding other bytes", _hard_link(lambda d: b"not a picture " * 100)),
    Planted("a FIFO", _fifo),
    Planted("a directory", _directory),
    Planted("another user's file holding a start of the picture", _theirs, root=True),
])
def partial_planted(ctx, row):
    """A partial file name that holds anything but a file of the run's own alone is never
    written, emptied or removed, nor is anything outside changed: the picture is fetched whole
    into a temporary file of its own and stored."""
    if row.root and os.geteuid() != 0:
        ctx.note("skipped: only root can give a file to another user")
        return
    site = ctx.site()
    data = picture_bytes("p.jpg", BIG)
    site.route("/img/p.jpg", Response(body=data))
    site.route(kona(1), page(rec(site.url("/img/p.jpg"), md5=_md5(data), file_size=len(data))))
    site.route(kona(2), EMPTY)
    disk = Disk(ctx)
    os.makedirs(disk.dir)
    shown = row.plant(disk, data)
    disk.run(site=site, stdout=[(1, 200, ["p.jpg"]), (2, 200, [])], stderr="",
             want={"p.jpg": data, ".p.jpg.part": shown})
    equal([r.headers.get("range") for r in site.seen(path="/img/p.jpg")], [None],
          "Range of the picture's requests")


class Leftover(NamedTuple):
    """A partial file an earlier run left: PART(data) its bytes; present: the picture is under
    its name already; held: another run holds the partial file. requests: the Range of each
    request for the picture; stays: the partial file is still there after the run."""
    label: str
    part: Callable
    requests: list
    present: bool = False
    held: bool = False
    stays: bool = False


@table("partial file left", [
    Leftover("beside a present picture: removed", lambda d: d[:CUT], [], present=True),
    Leftover("beside a present picture, held by another run: stays", lambda d: d[:CUT], [],
             present=True, held=True, stays=True),
    Leftover("a start of the picture: the rest asked for", lambda d: d[:CUT], [RANGE]),
    Leftover("the whole picture: stored unasked", lambda d: d, []),
    Leftover("as long as the picture, other bytes: asked for whole", lambda d: d[:-1] + b"x",
             [None]),
    Leftover("longer than the picture: asked for whole", lambda d: d + b"x", [None]),
])
def partial_left(ctx, row):
    """A partial file that can no longer help is not kept: one beside a present picture goes
    unless another run holds it, one that holds file_size bytes is checked and stored without
    a request, one that holds more is dropped and the picture asked for without a Range."""
    site, srv = ctx.site(), ctx.raw_site(tls=False)
    data = picture_bytes("p.jpg", BIG)

    def answer(conn, site_):
        line, headers = site_.read_head(conn)
        if headers.get("range") == RANGE:
            conn.sendall(_lying_bytes("bytes %d-%d/%d" % (CUT, BIG - 1, BIG), data[CUT:]))
        else:
            conn.sendall(head(200, BIG) + data)
    srv.answer = answer
    site.route(kona(1), page(rec(srv.url("/img/p.jpg"), md5=_md5(data), file_size=len(data))))
    site.route(kona(2), EMPTY)
    disk = Disk(ctx)
    os.makedirs(disk.dir)
    part = os.path.join(disk.dir, ".p.jpg.part")
    with open(part, "wb") as f:
        f.write(row.part(data))
    if row.present:
        with open(os.path.join(disk.dir, "p.jpg"), "wb") as f:
            f.write(data)
    held = open(part, "rb") if row.held else None
    if held:
        fcntl.flock(held, fcntl.LOCK_EX)
    want = {"p.jpg": data}
    if row.stays:
        want[".p.jpg.part"] = row.part(data)
    disk.run(site=site, stdout=[(1, 200, [] if row.present else ["p.jpg"]), (2, 200, [])],
             stderr="", want=want)
    if held:
        held.close()
    equal([h.get("range") for h in srv.heads], row.requests, "Range of the picture's requests")
