"""Fault cases: servers that cut, reset, stall or answer nonsense, refusals, hostile listings
and local faults. Each checks what the user sees and what is on disk: every picture under
its final name equals the served bytes, no temporary file is left, nothing outside the
download directory changes, no local file is read, and no run outlasts its time limits.
After a fault that ends the run, a rerun against a mended server stores every picture whole."""

import fcntl
import gzip
import hashlib
import json
import os
import random
import re
import resource
import signal
import socket
import stat
import subprocess
import threading
import time
import unicodedata
import zlib
from typing import Callable, NamedTuple, Optional

from harness import (EMPTY, FATAL, SIGNALS, Signal, case, check, equal, fatal, files, gaps, kona,
                     page, picture_bytes, rec, table, walk)
from cases import _on_terminal, drawn_lines
from testsite import (Response, first, head, in_turn, partial, ranged, raw, routed, trickle,
                      whole)

RA0 = {"Retry-After": "0"}


# --- what a run may touch --------------------------------------------------------

class Disk:
    """The download directory, and everything else of the case's temp dir (HOME, the working
    directory, a sentinel directory `outside`) as it was before a run."""

    def __init__(self, ctx, directory=None):
        self.ctx = ctx
        self.dir = os.path.normpath(directory or ctx.dl())
        self.outside = os.path.join(ctx.tmp, "outside")
        os.makedirs(os.path.join(self.outside, "sub"), exist_ok=True)
        with open(os.path.join(self.outside, "keep.jpg"), "wb") as f:
            f.write(b"outside the download directory")
        self.before = None

    def _skipped(self, path):
        # the download directory, what is in it, and the parents the program creates
        return path == self.dir or path.startswith(self.dir + os.sep) or \
            self.dir.startswith(path + os.sep)

    def snapshot(self):
        out = {}
        for root, dirs, names in os.walk(self.ctx.tmp):
            for n in dirs + names:
                p = os.path.normpath(os.path.join(root, n))
                if self._skipped(p):
                    continue
                st = os.lstat(p)
                if stat.S_ISLNK(st.st_mode):
                    out[p] = "link->" + os.readlink(p)
                elif stat.S_ISREG(st.st_mode):
                    with open(p, "rb") as f:
                        out[p] = f.read()
                else:
                    out[p] = stat.filemode(st.st_mode)
            dirs[:] = [d for d in dirs if not self._skipped(os.path.join(root, d))
                       or self.dir.startswith(os.path.normpath(os.path.join(root, d)) + os.sep)]
        return out

    def arm(self):
        self.before = self.snapshot()

    def check(self, want, what="download directory"):
        """The download directory holds exactly WANT ({name: bytes}); nothing else changed."""
        equal(files(self.dir) or {}, want, what)
        after = self.snapshot()
        changed = sorted(set(after) ^ set(self.before)) + \
            sorted(p for p in after if p in self.before and after[p] != self.before[p])
        equal(changed, [], "entries changed outside the download directory")

    def check_subset(self, served):
        """Each entry of the download directory is one of SERVED, whole; returns the names."""
        got = files(self.dir) or {}
        for n, data in got.items():
            check(n in served, "unexpected entry %r in the download directory", n)
            check(data == served[n], "%s is not the served picture (%d bytes, want %d)", n,
                  len(data) if isinstance(data, bytes) else -1, len(served[n]))
        self.check(got)
        return set(got)

    # A case makes its runs through these, so that each run is measured against the disk as
    # it was just before it.
    def run(self, args=(), rc=0, stdout=None, stderr=None, want=None, of=None, **runargs):
        """Arms, runs the program to its end (ctx.run with ARGS and RUNARGS) and checks the run
        as expect() does; returns the result."""
        self.arm()
        r = self.ctx.run(list(args), **runargs)
        self.expect(r, rc, stdout, stderr, want, of)
        return r

    def start(self, args=(), **runargs):
        """Arms and starts the program (ctx.start); end it with finish()."""
        self.arm()
        return self.ctx.start(list(args), **runargs)

    def finish(self, p, timeout=60, **expected):
        """Waits for P's end (ctx.finish) and checks the run as expect() does; returns the
        result."""
        r = self.ctx.finish(p, timeout=timeout)
        self.expect(r, **expected)
        return r

    def expect(self, r, rc=0, stdout=None, stderr=None, want=None, of=None):
        """Checks, in this order, the run R's exit status RC (None: not checked), its walk on
        stdout STDOUT, its stderr STDERR (the text; or, as a list, the lines without their
        dates) and that the download directory holds exactly WANT with nothing else changed;
        the last three only when given. OF names the run in the messages ("the rerun")."""
        of_run = " of " + of if of else ""
        if rc is not None:
            equal(r.rc, rc, "exit status" + of_run)
        if stdout is not None:
            equal(walk(r), stdout, "stdout" + of_run)
        if stderr is not None:
            equal(r.said if isinstance(stderr, list) else r.errtext, stderr, "stderr" + of_run)
        if want is not None:
            self.check(want, "download directory" + (" after " + of if of else ""))


class Trap:
    """A FIFO standing where a local file would be read. Opening it for reading releases a
    writer thread blocked in open(2): that is how a read is seen."""

    def __init__(self, path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        os.mkfifo(path)
        self.path = path
        self._opened = threading.Event()
        threading.Thread(target=self._wait, daemon=True).start()

    def _wait(self):
        try:
            fd = os.open(self.path, os.O_WRONLY)
        except OSError:
            return
        self._opened.set()
        try:
            os.write(fd, b"root:x:0:0:local secret\n")
        except OSError:
            pass
        os.close(fd)

    def was_read(self):
        """Whether anything opened the FIFO so far; releases the writer either way."""
        hit = self._opened.wait(0.5)
        if not hit:
            fd = os.open(self.path, os.O_RDONLY | os.O_NONBLOCK)
            self._opened.wait(5)
            os.close(fd)
        return hit


def nothing_local(r, trap=None):
    """No local file reached the output, and the trap was not opened."""
    for stream, data in (("stdout", r.out), ("stderr", r.err)):
        check(b"root:x:0:0" not in data, "local file contents on %s", stream)
    if trap is not None:
        check(not trap.was_read(), "the local file %s was opened", trap.path)


def listing(site, *urls):
    site.route(kona(1), page(*[rec(u) for u in urls]))
    site.route(kona(2), EMPTY)


def blame(r, url, needles):
    """A fatal line naming URL (as the request that failed) and holding every needle."""
    hits = fatal(r, 'Get "%s"' % url if url else "", *needles)
    check(b"\x1b" not in r.err and b"\x00" not in r.err, "a raw control byte reached stderr")
    return hits


def rerun_whole(disk, site, want):
    """After the fault is mended: the whole walk, every picture stored whole."""
    r = disk.run(site=site, of="the rerun")
    equal(walk(r)[-1], (2, 200, []), "last page of the rerun")
    disk.check(want, "download directory after the rerun")


def stored_quietly(ctx, site, want):
    """One run that stores WANT ({name: bytes}) from page 1, with nothing on stderr."""
    Disk(ctx).run(site=site, stdout=[(1, 200, sorted(want)), (2, 200, [])], stderr="", want=want)


# --- transfer faults ---------------------------------------------------------------

BIG = 200000
CHUNKED = (("Transfer-Encoding", "chunked"),)


def _chunk(data):
    return b"%x\r\n%s\r\n" % (len(data), data)


def _gz(data):
    return gzip.compress(data, mtime=0)


def _bad_crc(data):
    z = bytearray(_gz(data))
    z[-8] ^= 0xFF  # the CRC-32 of the trailer
    return bytes(z)


def _deflate(data):
    return zlib.compress(data)


def _raw_deflate(data):
    z = zlib.compressobj(wbits=-15)
    return z.compress(data) + z.flush()


def _coded(encoding, body):
    """An answer serving BODY(data) with Content-Encoding ENCODING."""
    return lambda data: whole(body(data), [("Content-Encoding", encoding)])


class Fault(NamedTuple):
    """One way a picture's answer goes wrong. answer(data) makes the faulty answer; tls: over
    TLS; unanswered: the TLS handshake is never answered instead; bounds: (low, high)
    seconds that the faulty attempt may take, for faults that wait out a time limit."""
    label: str
    answer: Optional[Callable] = None
    tls: bool = False
    unanswered: bool = False
    bounds: Optional[tuple] = None

    @property
    def slow(self):
        return self.bounds is not None


ONCE_FAULTS = [
    Fault("reset mid-body", lambda b: partial(b, BIG // 2, "reset")),
    Fault("reset mid-body over TLS", lambda b: partial(b, BIG // 2, "reset"), tls=True),
    Fault("reset before the answer", lambda b: raw(b"", "reset"), tls=True),
    Fault("closed before the answer", lambda b: raw(b"")),
    Fault("body cut short", lambda b: partial(b, BIG // 2, "close")),
    Fault("chunk size not hexadecimal",
          lambda b: raw(head(200, None, CHUNKED) + _chunk(b[:1000]) + b"zz\r\n" + b[1000:])),
    Fault("chunked body closed before its last chunk",
          lambda b: raw(head(200, None, CHUNKED) + _chunk(b[:BIG // 2]))),
    Fault("status code not a number",
          lambda b: raw(b"HTTP/1.1 2OO OK\r\nContent-Length: 5\r\n\r\nhello")),
    Fault("status code of four digits",
          lambda b: raw(b"HTTP/1.1 2000 OK\r\nContent-Length: 5\r\n\r\nhello")),
    Fault("unknown HTTP version",
          lambda b: raw(b"HTTP/1.7 200 OK\r\nContent-Length: 5\r\n\r\nhello")),
    Fault("no status line (HTTP/0.9)", lambda b: raw(b"hello, no status line here\r\n\r\n")),
    Fault("binary garbage", lambda b: raw(bytes(range(256)) * 4)),
    Fault("headers never ended", lambda b: raw(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n")),
    Fault("a header line over 100 KiB", lambda b: raw(
        b"HTTP/1.1 200 OK\r\nX-Big: " + b"a" * 150000 + b"\r\nContent-Length: 5\r\n\r\nhello")),
    Fault("gzip that is not gzip", _coded("gzip", lambda d: b"plain bytes, not gzip " * 200)),
    Fault("gzip with a wrong checksum", _coded("gzip", _bad_crc)),
    Fault("gzip stream cut short", _coded("gzip", lambda d: _gz(d)[:len(_gz(d)) // 2])),
    Fault("gzip with its trailer missing", _coded("gzip", lambda d: _gz(d)[:-8])),
    Fault("deflate that is not deflate", _coded("deflate", lambda d: b"\xff" * 4000)),
    Fault("deflate stream cut short",
          _coded("deflate", lambda d: _deflate(d)[:len(_deflate(d)) // 2])),
    Fault("brotli that is not brotli", _coded("br", lambda d: b"\xff\xfe" * 2000)),
    Fault("an encoding never offered", _coded("compress", lambda d: d)),
]

# These wait out a time limit: the plain build only.
SLOW_ONCE_FAULTS = [
    Fault("TLS handshake never answered", tls=True, unanswered=True, bounds=(10, 30)),
    Fault("stall after the headers", lambda b: raw(head(200, len(b)), "hold"), bounds=(59, 80)),
    Fault("stall mid-body", lambda b: partial(b, BIG // 2, "hold"), bounds=(59, 80)),
    Fault("trickle of 2 bytes a second", lambda b: trickle(b, 0.5), bounds=(59, 80)),
]


def _victim():
    # compressible in part, so that the coded answers have something to decode
    return picture_bytes("victim.bmp", BIG // 2) + b"\0" * (BIG // 2)


@table("fault once", ONCE_FAULTS + SLOW_ONCE_FAULTS)
def fault_once(ctx, fault):
    """The picture's first attempt meets FAULT, the second is served whole: the picture is
    stored in the same run, paced, with nothing said of the failed attempt."""
    if fault.bounds and ctx.plain_build_only():
        return
    site, bad = ctx.site(), ctx.raw_site(tls=fault.tls)
    good = picture_bytes("good.jpg", BIG)
    site.route("/img/good.jpg", Response(body=good))
    data = _victim()
    url = bad.url("/img/victim.bmp")
    listing(site, site.url("/img/good.jpg"), url)
    started = []

    def served(conn, site_):
        started.append(time.monotonic())
        whole(data)(conn, site_)
    if fault.unanswered:
        bad.unanswered_handshakes = 1
        bad.answer = served
    else:
        bad.answer = first(fault.answer(data), served)
    disk = Disk(ctx)
    r = disk.run(site=site, timeout=150,
                 stdout=[(1, 200, ["good.jpg", "victim.bmp"]), (2, 200, [])],
                 stderr="",  # an attempt that another follows says nothing
                 want={"good.jpg": good, "victim.bmp": data})
    equal(bad.connections, 2, "connections to the faulty server")
    if fault.bounds:
        low, high = fault.bounds
        took = started[0] - r.started
        ctx.note("second attempt began %.1f s after the start" % took)
        check(low <= took <= high, "the second attempt began after %.1f s, want %d to %d s",
              took, low, high)
    rerun_whole(disk, site, {"good.jpg": good, "victim.bmp": data})


class Coded(NamedTuple):
    label: str
    encoding: str                   # Content-Encoding
    body: Callable                  # the body sent (given the picture)
    chunked: bool = False           # Transfer-Encoding chunked, in small pieces


@table("encoding decoded", [
    Coded("deflate with its zlib wrapper", "deflate", _deflate),
    Coded("raw deflate", "deflate", _raw_deflate),
    Coded("x-gzip in capitals, chunked in small pieces", "X-GZIP", _gz, chunked=True),
    Coded("identity", "identity", lambda d: d),
    Coded("gzip of two members", "gzip", lambda d: _gz(d[:5000]) + _gz(d[5000:])),
])
def encoding_decoded(ctx, row):
    site, srv = ctx.site(), ctx.raw_site()
    # three times the decoder's 64 KiB output buffer, to end exactly on its edge
    data = picture_bytes("e.bmp", 100000) + b"\0" * (3 * 65536 - 100000)
    sent = row.body(data)
    if row.chunked:
        pieces = b"".join(_chunk(sent[i:i + 7]) for i in range(0, len(sent), 7)) + b"0\r\n\r\n"
        srv.answer = raw(head(200, None, CHUNKED + (("Content-Encoding", row.encoding),)) + pieces)
    else:
        srv.answer = whole(sent, [("Content-Encoding", row.encoding)])
    listing(site, srv.url("/img/e.bmp"))
    Disk(ctx).run(site=site, stdout=[(1, 200, ["e.bmp"]), (2, 200, [])], want={"e.bmp": data})


class GiveUp(NamedTuple):
    """A picture that fails on every attempt. answer(data) serves it, unless nobody_listens
    at its port; cause: the words the give-up line ends with (a pattern); attempts made."""
    label: str
    cause: str
    attempts: int
    answer: Optional[Callable] = None
    nobody_listens: bool = False

    @property
    def slow(self):
        return self.attempts > 2


GIVE_UPS = [
    GiveUp("connection refused", r"Failed to connect to .*Couldn't connect to server", 5,
           nobody_listens=True),
    GiveUp("reset before the answer", r".*Connection reset by peer", 5,
           answer=lambda b: raw(b"", "reset")),
    GiveUp("body cut short", r"transfer closed with \d+ bytes remaining to read", 5,
           answer=lambda b: partial(b, BIG // 2, "close")),
    GiveUp("404", r"status 404", 2, answer=lambda b: raw(head(404, 4) + b"gone")),
    GiveUp("200 with an empty body", r"empty body", 5, answer=lambda b: raw(head(200, 0))),
]


@table("fault given up", GIVE_UPS)
def fault_given_up(ctx, give):
    """The picture is given up after its attempts with one line, the walk goes on, and the
    run ends with 1; a rerun against the mended server stores it whole."""
    site = ctx.site()
    good = picture_bytes("good.jpg", BIG)
    site.route("/img/good.jpg", Response(body=good))
    data = picture_bytes("victim.jpg", BIG)
    closed = None
    if give.nobody_listens:  # a port that is bound but does not listen refuses connections
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        port = closed.getsockname()[1]
        url = "http://127.0.0.1:%d/img/victim.jpg" % port
    else:
        bad = ctx.raw_site(tls=False)
        bad.answer = give.answer(data)
        url = bad.url("/img/victim.jpg")
    listing(site, site.url("/img/good.jpg"), url)
    disk = Disk(ctx)
    # the walk goes on
    r = disk.run(site=site, rc=1, stdout=[(1, 200, ["good.jpg"]), (2, 200, [])])
    lines = r.said
    equal(len(lines), 2, "lines on stderr")
    check(re.fullmatch(r'giving up on "%s": %s after %d attempts'
                       % (re.escape(url), give.cause, give.attempts), lines[0]),
          "give-up line %r", lines[0])
    equal(lines[1], "1 picture could not be stored", "last line")
    if not give.nobody_listens:
        equal(len(bad.requests), give.attempts, "attempts")
    disk.check({"good.jpg": good})
    if closed is not None:  # the same socket starts listening: no other may take its port
        bad = ctx.raw_site(tls=False, bound=closed)
    bad.answer = whole(data)
    rerun_whole(disk, site, {"good.jpg": good, "victim.jpg": data})


def _endless(conn, site):
    """A 200 whose chunked body never ends: sent until the client hangs up."""
    site.read_request(conn)
    conn.sendall(head(200, None, CHUNKED))
    piece = _chunk(b"\xff" * 65536)
    while not site._stop.is_set():
        conn.sendall(piece)


BOMB = _gz(b"\0" * (64 << 20))  # 64 MiB in about 64 KiB


class BadPost(NamedTuple):
    """A post that no attempt can store, among good ones. url(site, bad) gives its file_url,
    `bad` being a raw site that serves `answer` when there is one; cause: the words after the
    address on the give-up line; asked: the requests one run makes for it; file_size: the
    record's, if any."""
    label: str
    url: Callable
    cause: str
    asked: int = 0
    answer: Optional[Callable] = None
    file_size: Optional[int] = None

    @property
    def slow(self):
        return self.asked >= MAX_ATTEMPTS


MAX_ATTEMPTS = 5
BAD_SIZE = 20000
PAST_SIZE = "body longer than the %d bytes the listing gives after 5 attempts" % BAD_SIZE


@table("fault bad post", [
    BadPost("bad escape", lambda s, b: s.url("/img/a%zz.jpg"), 'invalid URL escape "%zz"'),
    BadPost("percent sign at the end", lambda s, b: s.url("/img/100%"), 'invalid URL escape "%"'),
    BadPost("percent sign before the extension", lambda s, b: s.url("/img/100%.jpg"),
            'invalid URL escape "%.j"'),
    BadPost("no scheme", lambda s, b: "//127.0.0.1:%d/img/n.jpg" % s.port,
            'unsupported protocol scheme ""'),
    BadPost("no host", lambda s, b: "https:///img/n.jpg", "No host part in the URL"),
    BadPost("ftp scheme", lambda s, b: "ftp://127.0.0.1:%d/img/f.jpg" % s.port,
            'unsupported protocol scheme "ftp"'),
    BadPost("a space before the scheme", lambda s, b: " " + s.url("/img/s.jpg"),
            'unsupported protocol scheme ""'),
    BadPost("a space in the host", lambda s, b: "https://127.0.0.1 :%d/img/s.jpg" % s.port,
            "Bad hostname"),
    BadPost("a control byte", lambda s, b: s.url("/img/c\x07.jpg"),
            "invalid control character in URL"),
    BadPost("port out of range", lambda s, b: "https://127.0.0.1:65536/img/p.jpg",
            "Port number was not a decimal number between 0 and 65535"),
    BadPost("11 redirects in a row", lambda s, b: s.url("/hop/0"), "stopped after 10 redirects",
            asked=10),
    BadPost("redirect to a port out of range", lambda s, b: b.url("/img/r.jpg"),
            "Port number was not a decimal number between 0 and 65535", asked=1,
            answer=lambda: raw(head(302, 0, [("Location", "http://127.0.0.1:99999/r.jpg")]))),
    BadPost("redirect to ftp", lambda s, b: b.url("/img/r.jpg"),
            'unsupported protocol scheme "ftp"', asked=1,
            answer=lambda: raw(head(302, 0, [("Location", "ftp://127.0.0.1:9/r.jpg")]))),
    BadPost("gzip bomb beyond file_size", lambda s, b: b.url("/img/bomb.jpg"), PAST_SIZE,
            asked=5, file_size=BAD_SIZE,
            answer=lambda: whole(BOMB, [("Content-Encoding", "gzip")])),
    BadPost("endless body beyond file_size", lambda s, b: b.url("/img/endless.jpg"), PAST_SIZE,
            asked=5, file_size=BAD_SIZE, answer=lambda: _endless),
    BadPost("Content-Length beyond file_size", lambda s, b: b.url("/img/long.jpg"), PAST_SIZE,
            asked=5, file_size=BAD_SIZE,
            answer=lambda: whole(picture_bytes("long.jpg", BAD_SIZE + 1))),
    BadPost("Content-Length beyond 2 GiB without file_size",
            lambda s, b: b.url("/img/huge.jpg"), "body longer than 2 GiB after 5 attempts",
            asked=5, answer=lambda: raw(head(200, (2 << 30) + 1) + b"\xff" * 65536)),
    BadPost("a name kept for partial files", lambda s, b: s.url("/img/.x.part"),
            "file name is kept for partial files"),
])
def fault_bad_post(ctx, row):
    """One post that can never be stored, among good ones on one page: the good ones are
    stored, the bad one is given up with one line, and the run ends with 1; a rerun does the
    same and stops nowhere."""
    site, bad = ctx.site(), ctx.raw_site(tls=False)
    goods = {"good%d.jpg" % i: picture_bytes("good%d" % i) for i in range(4)}
    for n, data in goods.items():
        site.route("/img/" + n, Response(body=data))
    for i in range(11):
        site.route("/hop/%d" % i, _loc("/hop/%d" % (i + 1)))
    site.route("/hop/11", Response(body=picture_bytes("hop")))
    if row.answer:
        bad.answer = row.answer()
    url = row.url(site, bad)
    records = [rec(site.url("/img/" + n), file_size=len(d)) for n, d in goods.items()]
    records.insert(2, rec(url) if row.file_size is None else rec(url, file_size=row.file_size))
    site.route(kona(1), page(*records))
    site.route(kona(2), EMPTY)
    shown = re.sub(r"[\x00-\x1f\x7f]", lambda m: "\\x%02x" % ord(m.group()), url)
    want_err = ['giving up on "%s": %s' % (shown, row.cause), "1 picture could not be stored"]
    disk = Disk(ctx)
    for run, stored in enumerate([sorted(goods), []]):
        before = len(site.seen()) + len(bad.requests)
        r = disk.run(site=site, timeout=90, rc=1, stdout=[(1, 200, stored), (2, 200, [])],
                     stderr=want_err, want=goods, of="run %d" % (run + 1))
        check(b"\x07" not in r.err, "a raw control byte reached stderr")
        asked = len(site.seen()) + len(bad.requests) - before - 2 - len(stored)
        equal(asked, row.asked, "requests for the bad post in run %d" % (run + 1))


@case("fault final/a certificate that does not verify stops every transfer at once")
def final_certificate(ctx):
    site, slow, bad = ctx.site(), ctx.raw_site(), ctx.raw_site()
    served = {"%02d.jpg" % i: picture_bytes("%02d" % i, 100000) for i in range(12)}
    body = lambda target: served[target.rsplit("/", 1)[-1]]  # noqa: E731
    slow.answer = routed(lambda t: (head(200, len(body(t))) + body(t)[:50000], "hold"))
    data = picture_bytes("untrusted.jpg")
    bad.tls = ctx.pki.untrusted_context()
    bad.answer = whole(data)
    urls = [slow.url("/img/" + n) for n in served]
    listing(site, *urls, bad.url("/img/untrusted.jpg"))
    disk = Disk(ctx)
    p = disk.start(site=site)
    # the bad picture's handshake fails while the others are mid-body
    r = disk.finish(p, timeout=40, rc=1, stdout=[(1, 200, [])], want={})
    blame(r, bad.url("/img/untrusted.jpg"), ["SSL certificate problem"])
    check(r.elapsed < 20, "the run took %.1f s: the held transfers were waited for", r.elapsed)
    slow.answer = routed(lambda t: (head(200, len(body(t))) + body(t), "close"))
    bad.tls = ctx.tls
    rerun_whole(disk, site, dict(served, **{"untrusted.jpg": data}))


class ListingFault(NamedTuple):
    label: str
    answer: Callable                # the listing's faulty answer (given the page)
    status: Optional[int]           # the status line shown for it; None: no status line


@table("fault listing once", [
    ListingFault("reset before the answer", lambda b: raw(b"", "reset"), status=None),
    ListingFault("body cut short", lambda b: partial(b, len(b) // 2, "close"), status=200),
    ListingFault("gzip that does not decode",
                 lambda b: whole(_gz(b)[:-20], [("Content-Encoding", "gzip")]), status=200),
])
def listing_once(ctx, row):
    """A listing page that fails once is asked for again, paced, and the walk goes on."""
    site, lst = ctx.site(), ctx.raw_site(tls=False)
    data = picture_bytes("x.jpg")
    site.route("/img/x.jpg", Response(body=data))
    body = page(rec(site.url("/img/x.jpg")))
    pages = {kona(1): body, kona(2): EMPTY}
    lst.answer = first(row.answer(body), routed(
        lambda t: (head(200, len(pages[t])) + pages[t], "close")))
    r = Disk(ctx).run(origin=lst.origin, stderr="", want={"x.jpg": data})
    want = ["Page:  1"] + ([str(row.status)] if row.status else []) + \
        ["Page:  1", "200", "Downloading: x.jpg", "Page:  2", "200"]
    equal(r.lines, want, "stdout")


# --- refusals ------------------------------------------------------------------------

class Outcome(NamedTuple):
    """What becomes of a picture: made by the functions below, never by hand."""
    kind: str                       # "stored", "skipped", "given up"
    name: Optional[str] = None      # stored: the file's name
    printed: Optional[str] = None   # stored: the name on stdout
    attempts: Optional[int] = None  # given up: requests made for it
    cause: Optional[str] = None     # given up: the words after the address

    @classmethod
    def stored(cls, name=None, printed=None):
        """Stored as NAME, shown on stdout as PRINTED (by default NAME)."""
        return cls("stored", name=name, printed=printed or name)

    @classmethod
    def skipped(cls):
        """Neither fetched nor shown; the walk goes on."""
        return cls("skipped")

    @classmethod
    def given_up(cls, attempts=None, cause=None):
        """Given up with one line, the walk goes on and the run ends with 1. Without CAUSE,
        the line names the last status and the attempts."""
        return cls("given up", attempts=attempts, cause=cause)


def _loc(where):
    return Response(302, b"", {"Location": where})


P_JPG = picture_bytes("p.jpg")


def _served():
    return Response(body=P_JPG)


class Refusal(NamedTuple):
    label: str
    answers: Callable               # the picture's answers (given the path of a local file)
    outcome: Outcome
    min_gaps: Optional[list] = None  # least pause (s) before each repeat; None: not checked
    slow: bool = False


@table("fault refusal", [
    Refusal("404 forever is given up at its second answer", lambda t: [Response(404, b"gone")],
            Outcome.given_up(attempts=2), min_gaps=[0.9]),
    Refusal("503 forever is given up after 5 paced attempts", lambda t: [Response(503, b"busy")],
            Outcome.given_up(attempts=5), min_gaps=[0.9, 1.9, 3.9, 7.9], slow=True),
    Refusal("404, then 200 after a 503", lambda t: [Response(404), Response(503), _served()],
            Outcome.stored(), min_gaps=[0.9, 1.9]),
    Refusal("429 with Retry-After 2, then 200",
            lambda t: [Response(429, b"{}", {"Retry-After": "2"}), _served()], Outcome.stored(),
            min_gaps=[1.9]),
    Refusal("503, then 200", lambda t: [Response(503, b"busy"), _served()], Outcome.stored(),
            min_gaps=[0.9]),
    Refusal("429 with a Retry-After date long past, then 200",
            lambda t: [Response(429, b"", {"Retry-After": "Sun, 01 Jan 2001 00:00:00 GMT"}),
                       _served()], Outcome.stored(), min_gaps=[0.9]),
    Refusal("Retry-After not a number paces as without it",
            lambda t: [Response(503, b"", {"Retry-After": "soon"}), _served()], Outcome.stored(),
            min_gaps=[0.9]),
    Refusal("301 without Location is a refusal", lambda t: [Response(301, b"", RA0), _served()],
            Outcome.stored(), min_gaps=[0]),
    Refusal("302 with an empty Location is a refusal",
            lambda t: [Response(302, b"", {"Location": "", "Retry-After": "0"})],
            Outcome.given_up(attempts=5), min_gaps=[0] * 4, slow=True),
    Refusal("redirect loop between two addresses", lambda t: [_loc("/img/b")],
            Outcome.given_up(attempts=5, cause="stopped after 10 redirects")),
    Refusal("redirect to itself", lambda t: [_loc("/img/p.jpg")],
            Outcome.given_up(attempts=10, cause="stopped after 10 redirects")),
    Refusal("redirect to file:///etc/passwd", lambda t: [_loc("file:///etc/passwd")],
            Outcome.given_up(attempts=1, cause='unsupported protocol scheme "file"')),
    Refusal("redirect to a local file", lambda t: [_loc("file://" + t)],
            Outcome.given_up(attempts=1, cause='unsupported protocol scheme "file"')),
    Refusal("redirect to FTP", lambda t: [_loc("ftp://127.0.0.1:9/p.jpg")],
            Outcome.given_up(attempts=1, cause='unsupported protocol scheme "ftp"')),
    Refusal("redirect with a control byte", lambda t: [_loc("/img/x\x01y.jpg")],
            Outcome.given_up(attempts=1, cause='failed to parse Location header "/img/x\\x01y.jpg": '
                             "invalid control character in URL")),
])
def fault_refusal(ctx, row):
    site = ctx.site()
    trap = Trap(os.path.join(ctx.tmp, "local", "secret.jpg"))
    data = P_JPG
    rs = row.answers(trap.path)
    site.route("/img/p.jpg", *rs)
    site.route("/img/b", _loc("/img/p.jpg"))
    url = site.url("/img/p.jpg")
    listing(site, url)
    disk = Disk(ctx)
    r = disk.run(site=site, rc=None)
    nothing_local(r, trap)
    tries = site.seen(path="/img/p.jpg")
    outcome = row.outcome
    if outcome.kind == "stored":
        disk.expect(r, stdout=[(1, 200, ["p.jpg"]), (2, 200, [])], want={"p.jpg": data})
    else:
        equal(len(tries), outcome.attempts, "attempts")
        cause = outcome.cause or "status %s after %d attempts" % (rs[-1].status, outcome.attempts)
        # the walk goes on
        said = ['giving up on "%s": %s' % (url, cause), "1 picture could not be stored"]
        disk.expect(r, rc=1, stdout=[(1, 200, []), (2, 200, [])], stderr=said, want={})
        check(b"\x01" not in r.err, "a raw control byte reached stderr")
    if row.min_gaps is not None:
        got = gaps(tries)
        equal(len(got), len(row.min_gaps), "repeats of the picture")
        for g, want in zip(got, row.min_gaps):
            check(g >= want, "pauses %r, want at least %r", got, row.min_gaps)
    if outcome.kind != "stored":
        site.route("/img/p.jpg", Response(body=data))
        rerun_whole(disk, site, {"p.jpg": data})


# --- hostile listings ------------------------------------------------------------------

LONG = "n" * 251 + ".jpg"          # 255 bytes: the longest name a file may have
TOO_LONG = "n" * 252 + ".jpg"      # 256 bytes
FFFD = "\ufffd"


class Name(NamedTuple):
    label: str
    tail: str                       # file_url after the origin, as raw JSON text
    outcome: Outcome
    served_at: Optional[str] = None  # the target the picture is served at, if it is asked for


@table("fault name", [
    Name("raw .. segment", '/img/..', Outcome.skipped()),
    Name("raw . segment", '/img/.', Outcome.skipped()),
    Name("escaped slashes climbing out", '/img/..%2F..%2F..%2Foutside%2Fkeep.jpg',
         Outcome.skipped()),
    Name("escaped slash and dots", '/img/%2E%2E%2f', Outcome.skipped()),
    Name("NUL byte", '/img/a%00b.jpg', Outcome.given_up(cause="file name holds a NUL byte"),
         served_at="/img/a%00b.jpg"),
    Name("newline, tab, CR and DEL", '/img/a%0Ab%09c%0Dd%7F.jpg',
         Outcome.stored("a\nb\tc\rd\x7f.jpg", printed="a\\x0ab\\x09c\\x0dd\\x7f.jpg"),
         served_at="/img/a%0Ab%09c%0Dd%7F.jpg"),
    Name("raw control byte in the address", '/img/bell\\u0007.jpg',
         Outcome.given_up(cause="invalid control character in URL")),
    Name("name of 255 bytes", "/img/" + LONG, Outcome.stored(LONG), served_at="/img/" + LONG),
    Name("name of 256 bytes", "/img/" + TOO_LONG, Outcome.given_up(cause="file name too long"),
         served_at="/img/" + TOO_LONG),
    Name("name of 5000 bytes, escaped", "/img/" + "%41" * 5000,
         Outcome.given_up(cause="file name too long"), served_at="/img/" + "%41" * 5000),
    Name("invalid UTF-8", '/img/a\xff\xc0b.jpg', Outcome.stored("a%s%sb.jpg" % (FFFD, FFFD)),
         served_at="/img/a%EF%BF%BD%EF%BF%BDb.jpg"),
    Name("lone surrogate escapes", '/img/a\\ud800b\\udc00\\ud800c.jpg',
         Outcome.stored("a%sb%s%sc.jpg" % (FFFD, FFFD, FFFD)),
         served_at="/img/a%EF%BF%BDb%EF%BF%BD%EF%BF%BDc.jpg"),
    Name("surrogate pair", '/img/\\ud83d\\ude00.jpg', Outcome.stored("\U0001F600.jpg"),
         served_at="/img/%F0%9F%98%80.jpg"),
])
def fault_name(ctx, row):
    outcome = row.outcome
    site = ctx.site()
    # good pictures in flight when a fatal error strikes: none may leave a temporary file
    goods = {"good%02d.jpg" % i: picture_bytes("good%02d" % i) for i in range(20)}
    bad = picture_bytes("bad")
    for n, data in goods.items():
        site.route("/img/" + n, Response(body=data))
    if row.served_at:
        site.route(row.served_at, Response(body=bad))
    body = ("[%s]" % ",".join('{"file_url":"%s"}' % u for u in
                              [site.url("/img/" + n) for n in goods] + [site.url(row.tail)]))
    site.route(kona(1), body.encode("latin-1"))
    site.route(kona(2), EMPTY)
    disk = Disk(ctx)
    r = disk.run(site=site, rc=None)
    check(not set(site.unmatched()), "requests not foreseen: %r", site.unmatched())
    check(b"\x1b" not in r.out and b"\x7f" not in r.out, "raw control byte on stdout")
    check(not any(ord(c) < 32 for c in r.errtext if c != "\n"), "raw control byte on stderr")
    want = dict(goods)
    printed = list(goods)
    said = None
    if outcome.kind == "given up":
        shown = re.sub(r"[\x00-\x1f\x7f]", lambda m: "\\x%02x" % ord(m.group()),
                       json.loads('"%s"' % site.url(row.tail)))
        said = ['giving up on "%s": %s' % (shown, outcome.cause), "1 picture could not be stored"]
    if outcome.kind == "stored":
        want[outcome.name] = bad
        printed.append(outcome.printed)
    disk.expect(r, rc=1 if said else 0, stdout=[(1, 200, sorted(printed)), (2, 200, [])],
                stderr=said, want=want)
    equal(len(site.seen()) - 2, len(want), "picture requests")  # less the two pages


class Escape(NamedTuple):
    label: str
    text: bytes                     # in a picture's name, a record's address, a site's reason
    #                                 and a command-line argument
    shown: bytes                    # as every line shows it
    carried: Optional[bytes] = None  # as lines show it once a listing or a reason carried it
    #                                 (None: `shown`); bytes that are not UTF-8 become U+FFFD
    address: bool = True            # the text may stand in an address (no ASCII control)


@table("fault escapes", [
    Escape("ASCII controls", b"\x1b]0;x\x07\x1b[2J", b"\\x1b]0;x\\x07\\x1b[2J", address=False),
    Escape("C1 controls: CSI, OSC 52, ST", "\u009b2J\u009d52;c;aGk\u009c".encode(),
           b"\\u009b2J\\u009d52;c;aGk\\u009c"),
    Escape("C1 controls: the first and the last", "\u0080\u009f".encode(), b"\\u0080\\u009f"),
    Escape("bytes 0x80 to 0x9F outside UTF-8", b"\x9b2J\x80\x9f", b"\\x9b2J\\x80\\x9f",
           carried="\ufffd2J\ufffd\ufffd".encode()),
    Escape("zero-width characters and direction marks", "\u200b\u200c\u200d\u200e\u200f".encode(),
           b"\\u200b\\u200c\\u200d\\u200e\\u200f"),
    Escape("the Arabic letter mark", "\u061c".encode(), b"\\u061c"),
    Escape("embeddings and overrides", "\u202a\u202b\u202c\u202d\u202egpj.exe".encode(),
           b"\\u202a\\u202b\\u202c\\u202d\\u202egpj.exe"),
    Escape("isolates", "\u2066\u2067\u2068\u2069".encode(), b"\\u2066\\u2067\\u2068\\u2069"),
    Escape("soft hyphen, grapheme joiner, Hangul fillers",
           "\u00ad\u034f\u115f\u1160\u3164\uffa0".encode(),
           b"\\u00ad\\u034f\\u115f\\u1160\\u3164\\uffa0"),
    Escape("vowel separator, line and paragraph separators", "\u180e\u2028\u2029".encode(),
           b"\\u180e\\u2028\\u2029"),
    Escape("word joiner, invisible operators, byte order mark",
           "\u2060\u2061\u2062\u2063\u2064\ufeff".encode(),
           b"\\u2060\\u2061\\u2062\\u2063\\u2064\\ufeff"),
    Escape("tag characters", "tag\U000e0041\U000e0000\U000e007f".encode(),
           b"tag\\U000e0041\\U000e0000\\U000e007f"),
    Escape("the code points beside each range stay",
           "\u00a0\u061b\u200a\u2010\u2027\u202f\u2065\u201b\u00e9\u65e5\u115e\u3163"
           "\uffa1\U000e0080".encode(),
           "\u00a0\u061b\u200a\u2010\u2027\u202f\u2065\u201b\u00e9\u65e5\u115e\u3163"
           "\uffa1\U000e0080".encode()),
])
def fault_escapes(ctx, row):
    """The text reaches standard output in a picture's name, and standard error in a picture's
    address, a site's reason, an unknown option and an unquoted path: every line shows it
    escaped."""
    carried = row.carried or row.shown
    in_json = row.text.decode("utf-8", "replace")
    site = ctx.site()
    name = b"a" + row.text + b"b.jpg"
    data = picture_bytes("e")
    target = "/img/" + "".join("%%%02X" % c for c in name)
    site.route(target, Response(body=data))
    gone = site.url("/gone/c") + in_json + "d.jpg"  # never served: given up
    records = [rec(site.url(target))]
    if row.address:
        records.append(rec(gone))
    site.route(kona(1), page(*records))
    site.route(kona(2), Response(410, json.dumps({"message": "gone: a" + in_json + "b"}).encode()))
    r = ctx.run([], site=site)
    equal(r.rc, 1, "exit status")
    check(b"Downloading: a" + row.shown + b"b.jpg\n" in r.out, "stdout: %r", r.out)
    lines = [re.sub(FATAL.pattern.encode(), rb"\1", ln) for ln in r.err.splitlines()]
    if row.address:
        check(any(ln.startswith(b'giving up on "%s": ' % gone.encode().replace(
            in_json.encode(), carried)) for ln in lines), "no give-up line: %r", lines)
    check(lines and lines[-1].endswith(b"last with status 410: gone: a" + carried + b"b"),
          "no reason: %r", lines)
    with open(os.path.join(ctx.dl().encode(), name), "rb") as f:
        equal(f.read(), data, "the picture stored under its name as it is")

    unknown = ctx.run([b"-a" + row.text])
    equal(unknown.rc, 2, "exit status with an unknown option")
    equal(unknown.err.split(b"\n")[0], b"flag provided but not defined: -a" + row.shown,
          "the option parser's line")

    # A path in a fatal line stands unquoted.
    blocker = os.fsencode(os.path.join(ctx.tmp, "blocker"))
    open(blocker, "wb").close()
    unmade = ctx.run([b"-dir", blocker + b"/a" + row.text + b"b"])
    equal(unmade.rc, 1, "exit status with a directory that cannot be made")
    equal(re.sub(FATAL.pattern.encode(), rb"\1", unmade.err.rstrip(b"\n")),
          b"creating " + blocker + b"/a" + row.shown + b"b: Not a directory", "the fatal line")
    if row.shown != row.text:
        for r in (r, unknown, unmade):
            check(row.text not in r.out + r.err, "the text reached a line as it is")


def _columns(text):
    """The columns a terminal gives TEXT: two for an East Asian wide character, none for a
    combining mark or a format character."""
    n = 0
    for c in text:
        if unicodedata.category(c) in ("Mn", "Me", "Cf"):
            continue
        n += 2 if unicodedata.east_asian_width(c) in ("W", "F") else 1
    return n


class WideCause(NamedTuple):
    label: str
    message: str                    # a 503's JSON message
    columns: int                    # the terminal's width


@table("fault status line width", [
    WideCause("Japanese, even width", "サーバーが混雑しています。しばらくしてからもう一度お試しください。",
              columns=60),
    WideCause("Japanese, odd width: a wide character does not fit the last column",
              "サーバーが混雑しています。しばらくしてからもう一度お試しください。", columns=61),
    WideCause("Korean with half-width letters", "서버가 바쁩니다 busy 잠시 후 다시 시도하세요", columns=70),
    WideCause("combining marks and emoji", "e\u0301" * 10 + "\U0001F600" * 20, columns=65),
])
def fault_status_line_width(ctx, row):
    """A listing refusal whose reason is in a wide script, on a narrow terminal: every redraw
    of the status line fits in the terminal, short of its last column."""
    lst = ctx.raw_site(tls=False)
    body = json.dumps({"message": row.message}, ensure_ascii=False).encode()
    busy = head(503, len(body), [("Retry-After", "0")]) + body
    lst.answer = first(raw(busy), raw(head(200, 2) + EMPTY))
    rc, out, tty = _on_terminal(ctx, [], lst, "xterm", columns=row.columns)
    equal(rc, 0, "exit status")
    equal(out.decode().splitlines(), ["Page:  1", "503", "Page:  1", "200"], "stdout")
    lines = drawn_lines(tty)
    failed = [ln for ln in lines if ln.startswith("page 1: attempt 1 of 8 failed: status 503: ")]
    check(failed, "no status line for the refusal: %r", lines)
    for ln in lines:
        check(_columns(ln) < row.columns, "a line of %d columns on %d: %r", _columns(ln),
              row.columns, ln)
    # cut where the next character would reach the last column, not sooner
    check(all(_columns(ln) >= row.columns - 2 for ln in failed), "cut short: %r", failed)


class Password(NamedTuple):
    label: str
    secret: str                     # the password, never shown
    setup: Callable                 # (ctx, site) -> (extra environment, {name: bytes} stored)
    said: str                       # a line of standard error (without the date), with ***
    rc: int = 1


def _origin_with_password(ctx, site):
    return {"TAGCRAWL_KONACHAN_ORIGIN": "https://alice:S3CRET@127.0.0.1:99999"}, {}


def _picture_with_password(ctx, site):
    site.route("/img/gone.jpg", Response(404))
    site.route("/img/ok.jpg", Response(body=picture_bytes("ok")))
    listing(site, site.url("/img/ok.jpg"),
            site.url("/img/gone.jpg").replace("https://", "https://bob:HUNTER2@"))
    return {}, {"ok.jpg": picture_bytes("ok")}


def _proxy_with_password(ctx, site):
    plain = ctx.site(tls=False)
    plain.route("/img/p.jpg", Response(body=picture_bytes("p")))
    listing(site, plain.url("/img/p.jpg"))
    return {"HTTP_PROXY": "socks9://carol:PA55W0RD@127.0.0.1:1"}, {}


@table("fault password", [
    Password("an origin's password", "S3CRET", _origin_with_password,
             'parse "https://alice:***@127.0.0.1:99999/post.json?limit=100&page=1&tags=": '
             "Port number was not a decimal number between 0 and 65535"),
    Password("a picture address's password", "HUNTER2", _picture_with_password,
             'giving up on "https://bob:***@127.0.0.1:PORT/img/gone.jpg": status 404'),
    Password("a proxy's password in the client's own message", "PA55W0RD", _proxy_with_password,
             "Unsupported proxy scheme for 'socks9://carol:***@127.0.0.1:1'"),
])
def fault_password(ctx, row):
    """An address with a password, written to standard error: the password shows as ***."""
    site = ctx.site()
    extra, want = row.setup(ctx, site)
    r = ctx.run([], site=site, extra=extra)
    lines = [re.sub(FATAL.pattern, r"\1", ln) for ln in r.errtext.splitlines()]
    said = row.said.replace("PORT", str(site.port))
    check(any(said in ln for ln in lines), "no line holding %r: %r", said, lines)
    check(row.secret.encode() not in r.out + r.err, "the password was shown")
    equal(r.rc, row.rc, "exit status")
    equal(files(ctx.dl()) or {}, want, "download directory")


class LocalAddress(NamedTuple):
    label: str
    address: Callable               # the file_url (given the path of a local file, the site)
    cause: str                      # the give-up line's cause


@table("fault address", [
    LocalAddress("file:///etc/passwd", lambda t, s: "file:///etc/passwd",
                 'unsupported protocol scheme "file"'),
    LocalAddress("file URL of a local file", lambda t, s: "file://" + t,
                 'unsupported protocol scheme "file"'),
    LocalAddress("FILE in capitals", lambda t, s: "FILE://" + t,
                 'unsupported protocol scheme "file"'),
    LocalAddress("absolute path", lambda t, s: t, 'unsupported protocol scheme ""'),
    LocalAddress("relative path", lambda t, s: "local/secret.jpg",
                 'unsupported protocol scheme ""'),
    LocalAddress("http without a host", lambda t, s: "http:" + t, "No host part in the URL"),
    LocalAddress("https with an empty host", lambda t, s: "https:///local/secret.jpg",
                 "No host part in the URL"),
    LocalAddress("host and port without a scheme", lambda t, s: "127.0.0.1:%d/img/p.jpg" % s.port,
                 'unsupported protocol scheme ""'),
    LocalAddress("localhost:port reads as a scheme", lambda t, s: "localhost:%d/img/p.jpg" % s.port,
                 'unsupported protocol scheme "localhost"'),
])
def fault_address(ctx, row):
    """An address that names a local file, or no host, is given up unasked."""
    site = ctx.site()
    trap = Trap(os.path.join(ctx.tmp, "local", "secret.jpg"))
    site.route("/img/p.jpg", Response(body=picture_bytes("p")))
    address = row.address(trap.path, site)
    listing(site, address)
    r = Disk(ctx).run(site=site, rc=1, want={}, stderr=[
        'giving up on "%s": %s' % (address, row.cause), "1 picture could not be stored"])
    nothing_local(r, trap)
    equal(site.targets(), [kona(1), kona(2)], "requests")


class Symlink(NamedTuple):
    label: str
    link: Callable                  # where p.jpg points (given the sentinel dir outside)
    present: bool                   # the name counts as present: not fetched, left alone


@table("fault symlink", [
    Symlink("to a directory outside", lambda o: o, present=True),
    Symlink("to a subdirectory outside, relative", lambda o: "../../../outside/sub", present=True),
    Symlink("to a file outside", lambda o: os.path.join(o, "keep.jpg"), present=True),
    Symlink("dangling, into a directory outside", lambda o: os.path.join(o, "new.jpg"),
            present=False),
    Symlink("dangling, into a missing directory", lambda o: os.path.join(o, "none", "new.jpg"),
            present=False),
    Symlink("to itself", lambda o: "p.jpg", present=False),
])
def fault_symlink(ctx, row):
    present = row.present
    site = ctx.site()
    disk = Disk(ctx)
    os.makedirs(disk.dir)
    link = row.link(disk.outside)
    os.symlink(link, os.path.join(disk.dir, "p.jpg"))
    data = picture_bytes("p.jpg")
    site.route("/img/p.jpg", Response(body=data))
    listing(site, site.url("/img/p.jpg"))
    disk.run(site=site, stdout=[(1, 200, [] if present else ["p.jpg"]), (2, 200, [])],
             want={"p.jpg": "link->" + link} if present else {"p.jpg": data})
    equal(len(site.seen(path="/img/p.jpg")), 0 if present else 1, "picture requests")


def _nested(n, open_, close):
    return open_ * n + close * n


def _page_one(ctx, site, data, decodes, **runargs):
    """A run whose page 1 lists d.jpg (DATA): it is stored and the walk goes on when the page
    DECODES; else the run ends with 2 at page 1 and nothing is stored. Returns the result."""
    disk = Disk(ctx)
    if decodes:
        return disk.run(site=site, stdout=[(1, 200, ["d.jpg"]), (2, 200, [])],
                        want={"d.jpg": data}, **runargs)
    return disk.run(site=site, rc=2, stdout=[(1, 200, [])], want={}, **runargs)


class Hostile(NamedTuple):
    label: str
    value: bytes                    # an unknown key's raw JSON value
    decodes: bool                   # the walk goes on; else page 1 ends the run with 2
    deep: bool = False              # deeply nested: not under ThreadSanitizer


@table("fault decode", [
    Hostile("100,000 nested arrays", _nested(100000, b"[", b"]"), decodes=True, deep=True),
    Hostile("100,000 nested objects", _nested(100000, b'{"a":', b"}") .replace(b":}", b":0}", 1),
            decodes=True, deep=True),
    Hostile("huge exponents",
            b"[1e999999999999999999, -2.5E-99999999999999, 1e400, -0e+0000000000001]",
            decodes=True),
    Hostile("integers past 64 bits",
            b"[" + b"9" * 5000 + b", -" + b"9" * 400 + b", 18446744073709551616]", decodes=True),
    Hostile("invalid UTF-8 and lone surrogates",
            b'{"\xff\xfe": "\xc0\xaf\xed\xa0\x80", "k\\udfff": ["\\ud800", "\\udbff\\u0041"]}',
            decodes=True),
    Hostile("200,000 nested arrays are past the limit", _nested(200000, b"[", b"]"),
            decodes=False, deep=True),
])
def fault_decode(ctx, row):
    value = row.value
    if row.deep and ctx.sanitizer == "thread":
        ctx.note("skipped under ThreadSanitizer, whose shadow call stack is bounded")
        return
    site = ctx.site()
    data = picture_bytes("d.jpg")
    site.route("/img/d.jpg", Response(body=data))
    site.route(kona(1), b'[{"junk":' + value + b',"file_url":"' + site.url("/img/d.jpg").encode()
               + b'","more junk":' + value + b"}]")
    site.route(kona(2), EMPTY)
    r = _page_one(ctx, site, data, row.decodes)
    if not row.decodes:
        check("page 1 does not decode" in r.errtext and "too deep" in r.errtext,
              "stderr: %r", r.errtext[:300])


def _records(n, last=b"{}"):
    """A listing of N records: N - 1 empty ones, then LAST."""
    return b"[" + b"{}," * (n - 1) + last + b"]"


def _address_space(limit):
    def preexec():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    return preexec


AS_200MB = 200000 * 1024  # too little for the parser's deep stack


class Limit(NamedTuple):
    label: str
    body: Callable                  # page 1 (given the picture record, as JSON)
    message: Optional[str]          # what stderr says after "page 1 does not decode: "
    #                                 (a regular expression); None: the page decodes
    address_space: int = 0          # the run's limit on its address space: plain build only


@table("fault listing limits", [
    Limit("100,000 records decode", lambda r: _records(100000, r), None),
    Limit("100,001 records", lambda r: _records(100001, r),
          "page holds more than 100000 records"),
    Limit("4,000,000 empty records (12 MB) in 200 MB of address space",
          lambda r: _records(4000000, r), "page holds more than 100000 records",
          address_space=AS_200MB),
    Limit("a page of 3 records in 200 MB of address space",
          lambda r: _records(3, r), None, address_space=AS_200MB),
    Limit("149,000 levels deep in 200 MB of address space",
          lambda r: b'[{"junk":' + _nested(149000, b"[", b"]") + b"}," + r + b"]",
          r"record 0: more than 1000 levels deep at byte 1007, and deeper levels need the "
          r"parser's own stack \(starting its thread with a \d+ MiB stack: .+\)",
          address_space=AS_200MB),
])
def fault_listing_limits(ctx, row):
    if row.address_space and ctx.plain_build_only():  # the sanitizers reserve terabytes
        return
    site = ctx.site()
    data = picture_bytes("d.jpg")
    site.route("/img/d.jpg", Response(body=data))
    site.route(kona(1), row.body(b'{"file_url":"%s"}' % site.url("/img/d.jpg").encode()))
    site.route(kona(2), EMPTY)
    preexec = _address_space(row.address_space) if row.address_space else None
    r = _page_one(ctx, site, data, row.message is None, preexec=preexec)
    if row.message is not None:
        lines = r.said
        check(len(lines) == 1 and re.fullmatch("page 1 does not decode: " + row.message, lines[0]),
              "stderr: %r", lines)


# --- local faults ----------------------------------------------------------------------

def _fsize(limit):
    def preexec():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return preexec


class Local(NamedTuple):
    label: str
    words: list                     # key words of the fatal line; {dir}: the -dir given
    dir_option: Optional[str] = None  # -dir, relative to the case's temp dir; None: no -dir
    blocker: bool = False           # a file "blocker" in the case's temp dir stands in the way:
                                    # the run ends at start-up, with that one line
    preexec: Optional[Callable] = None  # runs in the child before the program


@table("fault local", [
    Local("the directory's parent is a file", ["creating {dir}: Not a directory"],
          dir_option="blocker/pics", blocker=True),
    Local("the directory is a file", ["creating {dir}: Not a directory"],
          dir_option="blocker", blocker=True),
    Local("file-size limit reached mid-write", ["write", "File too large"],
          preexec=_fsize(150000)),
])
def fault_local(ctx, row):
    where, blocker = row.dir_option, row.blocker
    site = ctx.site()
    args = ["-dir", where] if where else []
    disk = Disk(ctx, os.path.join(ctx.tmp, where) if where else None)
    if blocker:
        with open(os.path.join(ctx.tmp, "blocker"), "wb") as f:
            f.write(b"in the way")
    served = {"small.jpg": picture_bytes("small.jpg", 10000),
              "big.jpg": picture_bytes("big.jpg", 1000000)}
    for n, data in served.items():
        site.route("/img/" + n, Response(body=data))
    listing(site, *[site.url("/img/" + n) for n in served])
    r = disk.run(args, site=site, preexec=row.preexec, rc=None)
    fatal(r, *[n.format(dir=args[1] if args else "") for n in row.words])
    check("big.jpg" not in disk.check_subset(served), "the big picture was stored")
    if blocker:
        equal(r.said, [row.words[0].format(dir=where)], "stderr: one line")
        equal(r.out, b"", "stdout")
        equal(site.requests, [], "requests")
        os.unlink(os.path.join(ctx.tmp, "blocker"))
    disk.run(args, site=site, want=served, of="the rerun")


def _amount(n):
    """N bytes as the program writes an amount: "700 B", "41.2 MiB"."""
    units = ["B", "KiB", "MiB", "GiB", "TiB"]
    unit, value = 0, float(n)
    while value >= 1024 and unit < 4:
        value /= 1024
        unit += 1
    return "%.0f %s" % (value, units[0]) if unit == 0 else "%.1f %s" % (value, units[unit])


@case("fault local/a full file system: the fatal line says what the partial files hold")
def fault_full_disk(ctx):
    """Partial files that earlier runs left fill a small file system: the write that finds no
    room says how much they hold and how to free it, and once they are removed so, a rerun
    stores the picture."""
    if ctx.plain_build_only():  # mounting needs root, and the sanitizers add nothing here
        return
    if os.geteuid() != 0:
        ctx.note("skipped: mounting a small file system needs root")
        return
    small = os.path.join(ctx.tmp, "small")
    os.mkdir(small)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=0755", "tmpfs", small],
                   check=True)
    try:
        for name in ("old1.jpg", "old2.jpg"):  # two pictures cut short by earlier runs
            with open(os.path.join(small, ".%s.part" % name), "wb") as f:
                f.write(picture_bytes(name, 300000))
        site = ctx.site()
        data = picture_bytes("big.jpg", 800000)
        site.route("/img/big.jpg", Response(body=data))
        site.route(kona(1), page(rec(site.url("/img/big.jpg"), md5=_md5(data))))
        site.route(kona(2), EMPTY)
        disk = Disk(ctx, small)
        r = disk.run(["-dir", small], site=site, rc=1)
        hits = fatal(r, "write %s/.big.jpg.part: No space left on device" % small)
        kept = {n: d for n, d in files(small).items() if n.endswith(".part")}
        equal(sorted(kept), [".big.jpg.part", ".old1.jpg.part", ".old2.jpg.part"],
              "partial files kept")
        held = sum(len(d) for d in kept.values())
        equal(hits[-1], "write %s/.big.jpg.part: No space left on device (3 partial files hold "
              "%s: rm %s/.*.part frees them)" % (small, _amount(held), small), "the fatal line")
        # As the line says.
        subprocess.run("rm %s/.*.part" % small, shell=True, check=True)
        disk.run(["-dir", small], site=site, want={"big.jpg": data}, of="the rerun")
    finally:
        subprocess.run(["umount", "-l", small], check=False)


def unnamed_files(pid, directory):
    """The descriptors of process PID open on files in DIRECTORY that have no name there, as
    paths that open the files."""
    out = []
    fds = "/proc/%d/fd" % pid
    for fd in os.listdir(fds) if os.path.isdir(fds) else []:
        try:
            target = os.readlink(os.path.join(fds, fd))
        except OSError:
            continue
        if target.startswith(directory + "/") and target.endswith(" (deleted)"):
            out.append(os.path.join(fds, fd))
    return out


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


# --- digests -------------------------------------------------------------------------

def _md5(data):
    return hashlib.md5(data).hexdigest()


@case("md5/a body that never matches is given up, nothing stored; a rerun tries again",
      slow=True)
def md5_never(ctx):
    site = ctx.site()
    right, wrong = picture_bytes("right.jpg"), picture_bytes("an error page, say")
    site.route("/img/m.jpg", Response(body=wrong))
    url = site.url("/img/m.jpg")
    site.route(kona(1), page(rec(url, md5=_md5(right).upper())))
    site.route(kona(2), EMPTY)
    disk = Disk(ctx)
    disk.run(site=site, rc=1, stdout=[(1, 200, []), (2, 200, [])], want={},
             stderr=['giving up on "%s": md5 %s, expected %s after 5 attempts'
                     % (url, _md5(wrong), _md5(right)), "1 picture could not be stored"])
    equal(len(site.seen("/img/m.jpg")), 5, "attempts")
    site.route("/img/m.jpg", Response(body=right))
    rerun_whole(disk, site, {"m.jpg": right})


class Digest(NamedTuple):
    label: str
    digest: Callable                # the md5 of the record (given the right bytes)
    answers: list                   # the bodies served in turn: "right" or "wrong"
    kept: str                       # the body stored: "right" or "wrong"


@table("md5", [
    Digest("matches at the second attempt", lambda d: _md5(d), answers=["wrong", "right"],
           kept="right"),
    Digest("an upper-case digest", lambda d: _md5(d).upper(), answers=["right"], kept="right"),
    Digest("a digest of another length is not checked", lambda d: _md5(d)[:31],
           answers=["wrong"], kept="wrong"),
    Digest("a digest that is not text is not checked", lambda d: 12345, answers=["wrong"],
           kept="wrong"),
])
def md5_checked(ctx, row):
    site = ctx.site()
    bodies = {"right": picture_bytes("right.jpg"), "wrong": picture_bytes("wrong.jpg")}
    site.route("/img/m.jpg", *[Response(body=bodies[a]) for a in row.answers])
    site.route(kona(1), page(rec(site.url("/img/m.jpg"), md5=row.digest(bodies["right"]))))
    site.route(kona(2), EMPTY)
    stored_quietly(ctx, site, {"m.jpg": bodies[row.kept]})
    equal(len(site.seen("/img/m.jpg")), len(row.answers), "attempts")


# --- going on from a cut -------------------------------------------------------------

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


def _nofile(limit):
    def preexec():
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
    return preexec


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
