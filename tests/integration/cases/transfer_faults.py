"""Cases of transfers that go wrong: a server that cuts, resets, stalls or
answers nonsense once (the picture is asked for again and stored) or on every attempt (it is
given up and the walk goes on), and posts that no attempt can store."""

import re
import socket
import time
from typing import Callable, NamedTuple, Optional

from harness import (EMPTY, case, check, equal, gave_one_up, kona, lines_match, page,
                     picture_bytes, rec, table)
from fixtures import (BIG, CHUNKED, Disk, _chunk, _deflate, _gz, _loc, _md5, listing,
                      rerun_whole)
from testsite import (H2Answer, Response, first, head, in_turn, partial, ranged, raw,
                      routed, trickle, whole)


def _bad_crc(data):
    z = bytearray(_gz(data))
    z[-8] ^= 0xFF  # the CRC-32 of the trailer
    return bytes(z)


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
    equal(len(lines), 3, "lines on stderr")
    check(re.fullmatch(r'giving up on "%s": %s after %d attempts'
                       % (re.escape(url), give.cause, give.attempts), lines[0]),
          "give-up line %r", lines[0])
    lines_match(lines[1:], gave_one_up("")[1:], "the lines after it")
    if not give.nobody_listens:
        equal(len(bad.requests), give.attempts, "attempts")
    disk.check({"good.jpg": good})
    if closed is not None:  # the same socket starts listening: no other may take its port
        bad = ctx.raw_site(tls=False, bound=closed)
    bad.answer = whole(data)
    rerun_whole(disk, site, {"good.jpg": good, "victim.jpg": data})


class Unlengthed(NamedTuple):
    """A picture whose first attempt, or every one (`always`), is cut where only the program's
    own count can tell, libcurl taking the body for whole: over HTTP/1.1 a body without a
    Content-Length whose connection closes early; over HTTP/2 (`h2`) a stream reset with
    NO_ERROR after part of its body, with a content-length when `length` (libcurl 7.88 tells
    that one itself, as it tells a Content-Length over HTTP/1.1). The record gives the
    picture's file_size and no MD5; `etag`: the answers carry a strong ETag, so that the cut
    bytes are gone on from."""
    label: str
    h2: bool = False
    etag: bool = False
    length: bool = False
    always: bool = False

    @property
    def slow(self):
        return self.always


UNLENGTHED_SIZE, UNLENGTHED_CUT = 60000, 20000  # under HTTP/2's first flow-control window
UNLENGTHED_ETAG = '"u1"'


@table("fault cut unseen", [
    Unlengthed("no length, cut once, gone on from its ETag", etag=True),
    Unlengthed("no length, cut once, no validator: asked for whole again"),
    Unlengthed("no length, cut on every attempt", always=True),
    Unlengthed("HTTP/2, no length, reset once, gone on from its ETag", h2=True, etag=True),
    Unlengthed("HTTP/2, no length, reset once, no validator", h2=True),
    Unlengthed("HTTP/2, a content-length, reset once", h2=True, length=True),
    Unlengthed("HTTP/2, no length, reset on every attempt", h2=True, always=True),
])
def fault_cut_unseen(ctx, row):
    """A body cut short is never stored: cut once, the picture is stored whole from a later
    attempt, its kept bytes gone on from when a validator allows; cut every time, it is given
    up with the count of bytes and the length they fall short of, and nothing is under its
    name."""
    site = ctx.site()
    data = picture_bytes("u.jpg", UNLENGTHED_SIZE)
    etag = (("ETag", UNLENGTHED_ETAG),) if row.etag else ()
    length = (("Content-Length", str(len(data))),) if row.length else ()
    rest = ranged(data, UNLENGTHED_CUT, headers=etag) if row.etag else \
        raw(head(200, None, etag) + data)
    if row.h2:
        lower = lambda headers: [(k.lower(), v) for k, v in headers]  # noqa: E731
        cut = H2Answer(200, lower(etag + length), data, reset=UNLENGTHED_CUT)
        then = H2Answer(206, lower(etag) + [
            ("content-range", "bytes %d-%d/%d" % (UNLENGTHED_CUT, len(data) - 1, len(data))),
            ("content-length", str(len(data) - UNLENGTHED_CUT))], data[UNLENGTHED_CUT:]) \
            if row.etag else H2Answer(200, lower(length), data)
        srv = ctx.h2_site([cut] if row.always else [cut, then])
    else:
        srv = ctx.raw_site(tls=False)
        cut = raw(head(200, None, etag) + data[:UNLENGTHED_CUT])
        srv.answer = cut if row.always else in_turn(cut, rest)
    url = srv.url("/img/u.jpg")
    site.route(kona(1), page(rec(url, file_size=len(data))))
    site.route(kona(2), EMPTY)
    disk = Disk(ctx)
    try:
        if not row.always:
            disk.run(site=site, stdout=[(1, 200, ["u.jpg"]), (2, 200, [])], stderr="",
                     want={"u.jpg": data})
        else:
            disk.run(site=site, timeout=90, rc=1, stdout=[(1, 200, []), (2, 200, [])],
                     stderr=gave_one_up('giving up on "%s": body of %d bytes, the listing gives %d '
                                        'after 5 attempts' % (url, UNLENGTHED_CUT, len(data))),
                     want={})
    except AssertionError:
        if not row.h2 or srv.answer.h2_connections > 0:
            raise
        ctx.note("skipped: this libcurl does not speak HTTP/2 to the test server")
        return
    if row.h2:
        equal(srv.answer.requests, 5 if row.always else 2, "streams asked for the picture")
    else:
        equal([h.get("range") for h in srv.heads],
              [None] * 5 if row.always else
              [None, "bytes=%d-" % UNLENGTHED_CUT if row.etag else None], "Range of each request")


@case("fault cut unseen/a Content-Length short of the listing's size is no whole picture")
def length_short_of_listing(ctx):
    """A server's Content-Length can lie as its body can: a body that has all the bytes its
    Content-Length gives but fewer than the listing's file_size is cut, and with no MD5 to
    tell otherwise it is given up, nothing under its name."""
    site = ctx.site()
    data = picture_bytes("u.jpg", UNLENGTHED_SIZE)
    srv = ctx.raw_site(tls=False)
    srv.answer = raw(head(200, UNLENGTHED_CUT) + data)
    url = srv.url("/img/u.jpg")
    site.route(kona(1), page(rec(url, file_size=len(data))))
    site.route(kona(2), EMPTY)
    Disk(ctx).run(site=site, timeout=90, rc=1, stdout=[(1, 200, []), (2, 200, [])],
                  stderr=gave_one_up('giving up on "%s": body of %d bytes, the listing gives %d '
                                     'after 5 attempts' % (url, UNLENGTHED_CUT, len(data))),
                  want={})


@case("fault cut unseen/a listing's size larger than the picture yields to a matching MD5")
def listing_size_too_large(ctx):
    """A whole body whose MD5 is the record's is the picture, though the listing's file_size
    is larger and no Content-Length tells the body's end: stored from the first answer."""
    site = ctx.site()
    data = picture_bytes("u.jpg", UNLENGTHED_SIZE)
    srv = ctx.raw_site(tls=False)
    srv.answer = raw(head(200, None) + data)
    url = srv.url("/img/u.jpg")
    site.route(kona(1), page(rec(url, file_size=len(data) + 1, md5=_md5(data))))
    site.route(kona(2), EMPTY)
    Disk(ctx).run(site=site, stdout=[(1, 200, ["u.jpg"]), (2, 200, [])], stderr="",
                  want={"u.jpg": data})
    equal(len(srv.heads), 1, "requests for the picture")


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
    want_err = gave_one_up('giving up on "%s": %s' % (shown, row.cause))
    disk = Disk(ctx)
    for run, stored in enumerate([sorted(goods), []]):
        before = len(site.seen()) + len(bad.requests)
        r = disk.run(site=site, timeout=90, rc=1, stdout=[(1, 200, stored), (2, 200, [])],
                     stderr=want_err, want=goods, of="run %d" % (run + 1))
        check(b"\x07" not in r.err, "a raw control byte reached stderr")
        asked = len(site.seen()) + len(bad.requests) - before - 2 - len(stored)
        equal(asked, row.asked, "requests for the bad post in run %d" % (run + 1))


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
    r = Disk(ctx).run(origin=lst.origin, want={"x.jpg": data})
    said = r.said
    equal(len(said), 1, "stderr: one line for the failed attempt: %r" % said)
    check(said[0].startswith("page 1: attempt 1 of 8 failed: ") and
          said[0].endswith("; again in 1 s"), "the failed attempt's line %r", said[0])
    want = ["Page:  1"] + ([str(row.status)] if row.status else []) + \
        ["Page:  1", "200", "Downloading: x.jpg", "Page:  2", "200"]
    equal(r.lines, want, "stdout")
