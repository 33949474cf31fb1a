"""The integration cases. Each gets its own servers, HOME and temp dir."""

import ctypes
import email.utils
import fcntl
import hashlib
import json
import os
import pty
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import termios
import time
import urllib.parse
from typing import Callable, NamedTuple, Optional

from harness import (EMPTY, FATAL, UMASK, SIGNALS, case, check, danb, ended_after_last_request,
                     equal, fatal, files, gaps, interrupt, kona, page, picture_bytes, rec, table,
                     walk)
from testsite import Response, first, head, raw

RA0 = {"Retry-After": "0"}


def serve(site, path, name=None, **kw):
    """Serves picture bytes at PATH; returns (url, bytes)."""
    data = picture_bytes(name or path)
    site.route(path, Response(body=data, **kw))
    return site.url(path), data


def name_of(url):
    return urllib.parse.unquote(url.rsplit("/", 1)[-1])


def rewrite(fixture, old, new):
    records = json.loads(fixture)
    for r in records:
        if r.get("file_url"):
            r["file_url"] = r["file_url"].replace(old, new)
    return records


# --- the walk ------------------------------------------------------------------

@case("walk/konachan pages to the empty page, one listing connection")
def walk_konachan(ctx):
    site, pics = ctx.site(), ctx.site()
    tags = "blue_sky+night"
    first = rewrite(ctx.fixture("konachan-page.json"), "https://konachan.com", pics.origin)
    want = {}
    for r in first:
        path = urllib.parse.urlsplit(r["file_url"]).path
        want[name_of(path)] = serve(pics, path)[1]
        r["md5"] = hashlib.md5(want[name_of(path)]).hexdigest()  # the site's digest, checked
    url, data = serve(pics, "/image/9/last.png")
    want["last.png"] = data
    site.route(kona(1, tags), page(*first))
    site.route(kona(2, tags), page(rec(url, 1920, 1080)))
    site.route(kona(3, tags), EMPTY)

    r = ctx.run(["-tags", "blue sky,night"], site=site)
    ctx.note("TCP connections: listing host %d for 3 pages (by page: %r); picture host %d "
             "for %d pictures" % (site.connections, [q.connection for q in site.requests],
                                  pics.connections, len(want)))
    equal(r.rc, 0, "exit status")
    equal(walk(r), [(1, 200, sorted(n for n in want if n != "last.png")),
                    (2, 200, ["last.png"]), (3, 200, [])], "stdout")
    equal(r.errtext, "", "stderr")
    equal(files(ctx.dl("konachan", tags)), want, "download directory")
    equal(site.targets(), [kona(1, tags), kona(2, tags), kona(3, tags)], "listing requests")
    equal(sorted(pics.targets()), sorted([urllib.parse.urlsplit(x["file_url"]).path
                                          for x in first] + ["/image/9/last.png"]),
          "picture requests")
    agents = {q.headers.get("user-agent", "") for q in site.requests + pics.requests}
    check(all(re.fullmatch(r"tagcrawl/\S+", a) for a in agents), "User-Agent: %r", agents)
    check(all(g >= 0.9 for g in gaps(site.requests)), "pause after each page: gaps %r",
          gaps(site.requests))
    check(r.elapsed >= 1.8, "three pages answered 200 took %.2f s, want two 1 s pauses",
          r.elapsed)
    check(ended_after_last_request(r, site) < 0.9, "a pause after the empty page (%.2f s)",
          ended_after_last_request(r, site))
    d = ctx.dl("konachan", tags)
    modes = {oct(os.stat(os.path.join(d, n)).st_mode & 0o777) for n in want}
    equal(modes, {oct(0o666 & ~UMASK)}, "permission bits of the pictures")
    equal(oct(os.stat(d).st_mode & 0o777), oct(0o777 & ~UMASK), "permission bits of the directory")
    equal(site.connections, 1, "TCP connections to the listing host for the whole walk")


@case("walk/danbooru safe addresses and null page")
def walk_danbooru_safe(ctx):
    site, pics = ctx.site(), ctx.site()
    records = rewrite(ctx.fixture("danbooru-page.json"), "https://cdn.donmai.us", pics.origin)
    want = {}
    for x in records:
        if x.get("file_url"):
            path = urllib.parse.urlsplit(x["file_url"]).path
            want[name_of(path)] = serve(pics, path)[1]
            x["md5"] = hashlib.md5(want[name_of(path)]).hexdigest().upper()
    # Page 2 is the posts before the lowest id of page 1.
    before = "b%d" % min(x["id"] for x in records)
    site.route(danb(1, "cat", True), page(*records))
    site.route(danb(before, "cat", True), b"null")
    other = ctx.site()
    r = ctx.run(["-site", "danbooru", "-safe", "-tags", "cat"], origin=other.origin,
                danbooru=site.origin)
    equal(other.targets(), [], "requests to the konachan origin")
    equal(r.rc, 0, "exit status")
    equal(walk(r), [(1, 200, sorted(want)), (2, 200, [])], "stdout")
    equal(site.targets(), [danb(1, "cat", True), danb(before, "cat", True)], "listing requests")
    # One pause, between the page of posts and the empty page; none after the latter.
    check(all(g >= 0.9 for g in gaps(site.requests)), "pause between pages: gaps %r",
          gaps(site.requests))
    check(ended_after_last_request(r, site) < 0.9, "a pause after the empty page (%.2f s)",
          ended_after_last_request(r, site))
    equal(files(ctx.dl("danbooru", "cat")), want, "download directory")
    equal(len(pics.requests), len(want), "picture requests (the record without file_url is skipped)")


def below_home(site, tags):
    """The download directory the program picks: $HOME/pictures/SITE/TAGS."""
    return lambda ctx: ctx.dl(site, tags)


def below_cwd(path):
    """A download directory given with -dir, relative to the working directory."""
    return lambda ctx: os.path.join(ctx.tmp, path)


class Address(NamedTuple):
    label: str
    args: list
    target: str                     # the one listing request
    directory: Callable             # the download directory (given the ctx) that must exist
    host: str = "konachan"          # the origin asked: "konachan" or "danbooru"
    body: bytes = EMPTY             # the listing's answer
    said: Optional[str] = None      # the one line on stderr, less its date; None: no line


@table("address", [
    Address("konachan defaults", [], kona(1), below_home("konachan", "")),
    Address("konachan safe, tags normalised", ["-safe", "-tags", "a b,c=d"],
            kona(1, "a_b+c:d", True), below_home("konachan", "a_b+c:d")),
    Address("danbooru", ["-site", "danbooru", "-tags", "cat"], danb(1, "cat"),
            below_home("danbooru", "cat"), host="danbooru"),
    Address("capital Danbooru is konachan, and named", ["-site", "Danbooru", "-tags", "cat"],
            kona(1, "cat"), below_home("Danbooru", "cat"),
            said='unknown site "Danbooru": using konachan\'s listing'),
    Address("misspelt danboru is konachan, and named", ["-site", "danboru"], kona(1),
            below_home("danboru", ""), said='unknown site "danboru": using konachan\'s listing'),
    Address("konachan by name", ["-site", "konachan"], kona(1), below_home("konachan", "")),
    Address("danbooru safe: general and sensitive", ["-site", "danbooru", "-safe"],
            danb(1, "", True), below_home("danbooru", ""), host="danbooru"),
    # Tags reach the site as typed; the directory keeps them as they are.
    Address("kept characters stand as they are", ["-tags", "a-b.c_d~e:f+(g)*h!i'j/k"],
            kona(1, "a-b.c_d~e:f+(g)*h!i'j/k"), below_home("konachan", "a-b.c_d~e:f+(g)*h!i'j/k")),
    Address("danbooru kept characters", ["-site", "danbooru", "-tags", "score:5+(x)!"],
            danb(1, "score:5+(x)!"), below_home("danbooru", "score:5+(x)!"), host="danbooru"),
    Address("percent escaped", ["-tags", "100%_orange_juice"], kona(1, "100%25_orange_juice"),
            below_home("konachan", "100%_orange_juice")),
    Address("number sign escaped", ["-safe", "-tags", "#compass"], kona(1, "%23compass", True),
            below_home("konachan", "#compass")),
    Address("ampersand escaped", ["-tags", "a&b"], kona(1, "a%26b"), below_home("konachan", "a&b")),
    Address("danbooru number sign, safe", ["-site", "danbooru", "-safe", "-tags", "#compass"],
            danb(1, "%23compass", True), below_home("danbooru", "#compass"), host="danbooru"),
    Address("space, tab and non-ASCII escaped", ["-tags", "caf\u00e9\tx"],
            kona(1, "caf%C3%A9%09x"), below_home("konachan", "caf\u00e9\tx")),
    Address("dir option, null page", ["-dir", "out/x", "-tags", "t"], kona(1, "t"),
            below_cwd("out/x"), body=b"null"),
])
def address(ctx, row):
    k, d = ctx.site(), ctx.site()
    asked, other = (d, k) if row.host == "danbooru" else (k, d)
    asked.route(row.target, row.body)
    r = ctx.run(row.args, origin=k.origin, danbooru=d.origin)
    equal(r.rc, 0, "exit status")
    equal(walk(r), [(1, 200, [])], "stdout")
    equal(asked.targets(), [row.target], "listing requests")
    equal(other.targets(), [], "requests to the other site")
    directory = row.directory(ctx)
    check(os.path.isdir(directory), "download directory %s not created", directory)
    check(ended_after_last_request(r, asked) < 0.9,
          "a pause after the empty page that ends the walk (%.2f s)",
          ended_after_last_request(r, asked))
    lines = r.errtext.splitlines()
    check(all(FATAL.match(ln) for ln in lines), "unstamped stderr line: %r", lines)
    equal([FATAL.sub(r"\1", ln) for ln in lines], [row.said] if row.said else [], "stderr")


USAGE_NEEDLES = ["Usage of ", "  -aspect string", "  -safe\n", "  -site string",
                 '(default "konachan")']


class CommandLine(NamedTuple):
    label: str
    args: list
    rc: int                         # exit status; 1 also wants a dated fatal line
    stderr: list                    # words stderr holds
    unset: tuple = ()               # environment variables removed
    quiet: bool = True              # nothing on stdout


@table("command line", [
    CommandLine("help", ["-h"], rc=0, stderr=USAGE_NEEDLES),
    CommandLine("unknown option", ["-bogus"], rc=2,
                stderr=["flag provided but not defined: -bogus"] + USAGE_NEEDLES),
    CommandLine("aspect without colon", ["-aspect", "16"], rc=2,
                stderr=['invalid value "16" for flag -aspect: want WIDTH:HEIGHT, for example 16:9']
                + USAGE_NEEDLES),
    CommandLine("empty aspect", ["-aspect="], rc=2,
                stderr=['invalid value "" for flag -aspect: want WIDTH:HEIGHT']),
    CommandLine("HOME unset", [], rc=1, stderr=["$HOME is not defined"], unset=("HOME",)),
    CommandLine("HOME unset with -dir, NETRC unset", ["-dir", "d"], rc=1,
                stderr=["$HOME is not defined: it is needed for ~/.netrc (set NETRC"],
                unset=("HOME", "NETRC")),
])
def command_line(ctx, row):
    site = ctx.site()
    r = ctx.run(row.args, site=site, extra={name: None for name in row.unset})
    equal(r.rc, row.rc, "exit status")
    for n in row.stderr:
        check(n in r.errtext, "stderr lacks %r", n)
    if row.rc == 1:
        fatal(r)
    equal(site.targets(), [], "requests")
    if row.quiet:
        equal(r.out, b"", "stdout")


class Aspect(NamedTuple):
    label: str
    value: str                      # -aspect, as given
    accepted: bool                  # the walk goes on; else the run ends at start-up with 2


@table("aspect", [
    Aspect("16:9", "16:9", accepted=True),
    Aspect("1.78:1", "1.78:1", accepted=True),
    Aspect("both negative", "-16:-9", accepted=True),
    Aspect("a third piece is ignored", "4:3:2", accepted=True),
    Aspect("0:0 is NaN", "0:0", accepted=False),
    Aspect("words", "a:b", accepted=False),
    Aspect("a lone colon", ":", accepted=False),
    Aspect("zero height is infinite", "16:0", accepted=False),
    Aspect("a leading space", " 16:9", accepted=False),
    Aspect("spaces around the colon", "16 : 9", accepted=False),
    Aspect("a width that is not a number", "x:9", accepted=False),
    Aspect("a negative ratio", "-16:9", accepted=False),
    Aspect("nan", "nan:1", accepted=False),
])
def aspect(ctx, row):
    site = ctx.site()
    site.route(kona(1), EMPTY)
    r = ctx.run(["-aspect", row.value], site=site)
    if row.accepted:
        equal(r.rc, 0, "exit status")
        equal(walk(r), [(1, 200, [])], "stdout")
        equal(r.errtext, "", "stderr")
        return
    equal(r.rc, 2, "exit status")
    want = ('invalid value "%s" for flag -aspect: want WIDTH:HEIGHT, for example 16:9\n'
            % row.value)
    check(r.errtext.startswith(want), "stderr does not begin with %r: %r", want, r.errtext[:200])
    for n in USAGE_NEEDLES:
        check(n in r.errtext, "stderr lacks %r", n)
    equal(r.out, b"", "stdout")
    equal(site.requests, [], "requests")
    check(not os.path.exists(os.path.join(ctx.home, "pictures")), "a directory was created")


class HomeUnset(NamedTuple):
    label: str
    netrc: Optional[str]            # NETRC: "file" names a credentials file, else as given
    credentials: bool               # the listing requests carry the file's credentials


@table("HOME unset with -dir", [
    HomeUnset("NETRC names the credentials", "file", credentials=True),
    HomeUnset("NETRC set to nothing: no credentials", "", credentials=False),
])
def home_unset(ctx, row):
    site = ctx.site()
    url, data = serve(site, "/img/p.jpg")
    site.route(kona(1), page(rec(url)))
    site.route(kona(2), EMPTY)
    netrc = row.netrc
    if netrc == "file":
        netrc = os.path.join(ctx.tmp, "creds")
        with open(netrc, "w") as f:
            f.write("machine 127.0.0.1 login alice password %s\n" % SECRET)
    r = ctx.run(["-dir", "out"], site=site, extra={"HOME": None, "NETRC": netrc})
    equal(r.rc, 0, "exit status")
    equal(r.errtext, "", "stderr")
    equal(walk(r), [(1, 200, ["p.jpg"]), (2, 200, [])], "stdout")
    equal(files(os.path.join(ctx.tmp, "out")), {"p.jpg": data}, "download directory")
    want = _basic("alice", SECRET) if row.credentials else None
    equal({q.headers.get("authorization") for q in site.requests if q.target != "/img/p.jpg"},
          {want}, "credentials of the listing requests")


# --- refusals ------------------------------------------------------------------

class Refused(NamedTuple):
    label: str
    answers: Callable               # makes page 1's answers when the case runs
    statuses: list                  # the refusals shown before the page is served
    min_gaps: list                  # least pause (s) before each repeat of page 1


def _retry_after_date(seconds):
    """Retry-After as an HTTP date SECONDS from now."""
    return {"Retry-After": email.utils.formatdate(time.time() + seconds, usegmt=True)}


@table("listing refused", [
    Refused("421 waits 1 s", lambda: [Response(421), EMPTY], [421], [0.9]),
    Refused("421 with Retry-After 0 still waits 1 s",
            lambda: [Response(421, headers=RA0), EMPTY], [421], [0.9]),
    Refused("503 with Retry-After 0 still waits 1 s",
            lambda: [Response(503, headers=RA0), EMPTY], [503], [0.9]),
    Refused("429 with a Retry-After date long past still waits 1 s",
            lambda: [Response(429, headers={"Retry-After": "Sun, 01 Jan 2001 00:00:00 GMT"}),
                     EMPTY], [429], [0.9]),
    Refused("503 pauses 1 s then 2 s", lambda: [Response(503), Response(503), EMPTY],
            [503, 503], [0.9, 1.9]),
    Refused("429 Retry-After 2", lambda: [Response(429, b"{}", {"Retry-After": "2"}), EMPTY],
            [429], [1.9]),
    Refused("503 Retry-After as an HTTP date",
            lambda: [Response(503, b"", _retry_after_date(3)), EMPTY], [503], [1.5]),
])
def listing_refused(ctx, row):
    site = ctx.site()
    site.route(kona(1), *row.answers())
    r = ctx.run([], site=site)
    equal(r.rc, 0, "exit status")
    equal(walk(r), [(1, s, []) for s in row.statuses] + [(1, 200, [])], "stdout")
    got = gaps(site.requests)
    equal(len(got), len(row.min_gaps), "repeats of page 1")
    for g, want in zip(got, row.min_gaps):
        check(g >= want, "pause before the repeat: %.2f s, want >= %.1f s (all gaps %r)",
              g, want, got)


@case("listing refused/three refusals on each of two pages are survived")
def listing_refused_on_two_pages(ctx):
    site, pics = ctx.site(), ctx.site()
    url, data = serve(pics, "/p.jpg")
    site.route(kona(1), *[Response(503, headers=RA0)] * 3, page(rec(url)))
    site.route(kona(2), *[Response(503, headers=RA0)] * 3, EMPTY)
    r = ctx.run([], site=site)
    equal(r.rc, 0, "exit status")
    equal(walk(r), [(1, 503, [])] * 3 + [(1, 200, ["p.jpg"])] + [(2, 503, [])] * 3
          + [(2, 200, [])], "stdout")
    equal(files(ctx.dl()), {"p.jpg": data}, "download directory")


class RefusedToTheEnd(NamedTuple):
    label: str
    status: int
    requests: int                   # answers before the run ends
    fixture: Optional[str] = None   # the fixture served as the body, if any
    body: Optional[bytes] = None    # else this body
    reason: Optional[str] = None    # the site's reason, shown on the fatal line
    slow: bool = False              # long pauses: the plain build only


@table("listing refused until the run ends", [
    RefusedToTheEnd("danbooru 410 message, at the second answer", 410, requests=2,
                    fixture="danbooru-error-410.json", reason="You cannot go beyond page 1000."),
    RefusedToTheEnd("konachan 500 reason, at the eighth answer", 500, requests=8,
                    fixture="konachan-error-500.json",
                    reason="You cannot search for more than 6 tags at a time", slow=True),
    RefusedToTheEnd("body not JSON", 404, requests=2, body=b"<html>Bad gateway</html>"),
    RefusedToTheEnd("control bytes in the message", 422, requests=2,
                    body=b'{"message":"bad\\u001b[2J news"}', reason="bad\\x1b[2J news"),
])
def listing_refused_to_the_end(ctx, row):
    if row.slow and ctx.plain_build_only():  # 91 s of pauses
        return
    site = ctx.site()
    body = ctx.fixture(row.fixture) if row.fixture else row.body
    site.route(danb(1), Response(row.status, body, RA0))
    r = ctx.run(["-site", "danbooru"], site=site, timeout=150)
    equal(walk(r), [(1, row.status, [])] * row.requests, "stdout")
    equal(len(site.requests), row.requests, "requests of page 1")
    hits = fatal(r, str(row.status), *([row.reason] if row.reason else []))
    check(any(re.search(r"page\D{0,3}1\b", h) for h in hits), "the page is not named: %r", hits)
    check(b"\x1b" not in r.err, "a raw control byte reached stderr")


@case("picture refused/404 then 503 then served, paced")
def picture_refused_then_served(ctx):
    site, pics = ctx.site(), ctx.site()
    data = picture_bytes("r")
    pics.route("/img/r.jpg", Response(404), Response(503), Response(body=data))
    site.route(kona(1), page(rec(pics.url("/img/r.jpg"))))
    site.route(kona(2), EMPTY)
    r = ctx.run([], site=site)
    equal(r.rc, 0, "exit status")
    equal(walk(r), [(1, 200, ["r.jpg"]), (2, 200, [])], "stdout")
    equal(files(ctx.dl()), {"r.jpg": data}, "download directory")
    got = gaps(pics.requests)
    equal(len(got), 2, "repeats of the picture")
    check(got[0] >= 0.9 and got[1] >= 1.9, "pauses before the repeats %r, want >= 1 s, 2 s", got)


@case("picture refused/given up after 5 attempts, the walk goes on", slow=True)
def picture_given_up(ctx):
    site, pics = ctx.site(), ctx.site()
    pics.route("/img/bad.jpg", Response(503, b"busy", RA0))
    good, data = serve(pics, "/img/good.jpg")
    bad = pics.url("/img/bad.jpg")
    site.route(kona(1), page(rec(bad), rec(good)))
    site.route(kona(2), EMPTY)
    r = ctx.run([], site=site)
    equal(r.rc, 1, "exit status")
    equal(walk(r), [(1, 200, ["good.jpg"]), (2, 200, [])], "stdout")
    equal(len(pics.seen("/img/bad.jpg")), 5, "attempts for the refused picture")
    equal(files(ctx.dl()), {"good.jpg": data}, "download directory")
    lines = r.said
    check(any(bad in ln and "503" in ln for ln in lines), "no stderr line names %s and 503", bad)
    check(any(bad not in ln and re.search(r"\b1\b", ln) for ln in lines),
          "no stderr line counts 1 picture not stored: %r", lines)


# --- transport -----------------------------------------------------------------

REDIRECT_CODES = [301, 302, 303, 307, 308]


class Redirects(NamedTuple):
    label: str
    hops: int                       # redirects before the listing
    followed: bool                  # the walk goes on; else the run ends


@table("redirects", [Redirects("9 followed", hops=9, followed=True),
                     Redirects("10th is fatal", hops=10, followed=False)])
def redirects(ctx, row):
    n = row.hops
    site, plain = ctx.site(), ctx.site(tls=False)
    hops = [kona(1)] + ["/hop/%d" % i for i in range(1, n)]
    for i, h in enumerate(hops):
        nxt = hops[i + 1] if i + 1 < n else "/final"
        loc = site.url(nxt) if i % 2 else nxt   # absolute and relative Locations
        site.route(h, Response(REDIRECT_CODES[i % 5], b"moved", {"Location": loc}))
    data = picture_bytes("r")
    plain.route("/files/r.jpg", Response(body=data))
    site.route("/img/r.jpg", Response(302, b"", {"Location": plain.url("/files/r.jpg")}))
    site.route("/final", page(rec(site.url("/img/r.jpg"))))
    site.route(kona(2), EMPTY)
    r = ctx.run([], site=site)
    if row.followed:
        equal(r.rc, 0, "exit status")
        equal(walk(r), [(1, 200, ["r.jpg"]), (2, 200, [])], "stdout")
        equal(files(ctx.dl()), {"r.jpg": data}, "download directory (https -> http redirect)")
        equal(site.targets()[:n + 1], hops + ["/final"], "requests along the chain")
    else:
        fatal(r, 'Get "', "stopped after 10 redirects")
        equal(site.targets(), hops, "requests along the chain")


@case("transport/gzip listing and picture")
def gzip_listing_and_picture(ctx):
    site = ctx.site()
    data = b"compressible picture bytes " * 4000
    site.route("/img/z.bmp", Response(body=data, gzip=True))
    site.route(kona(1), Response(body=page(rec(site.url("/img/z.bmp"))), gzip=True))
    site.route(kona(2), Response(body=EMPTY, gzip=True))
    r = ctx.run([], site=site)
    check(all(q.gzipped for q in site.requests), "requests that did not offer gzip: %r",
          [(q.target, q.headers.get("accept-encoding")) for q in site.requests if not q.gzipped])
    equal(r.rc, 0, "exit status")
    equal(walk(r), [(1, 200, ["z.bmp"]), (2, 200, [])], "stdout")
    equal(files(ctx.dl()), {"z.bmp": data}, "download directory (decoded)")


@case("transport/a picture cut mid-way is asked for again and stored whole")
def picture_cut_mid_way(ctx):
    site = ctx.site()
    cut, slow = picture_bytes("cut", 50000), picture_bytes("slow", 50000)
    site.route("/img/cut.jpg", Response(body=cut, cut=20000), Response(body=cut))
    site.route("/img/slow.jpg", Response(body=slow, stall=(20000, 3)))
    site.route(kona(1), page(rec(site.url("/img/cut.jpg")), rec(site.url("/img/slow.jpg"))))
    site.route(kona(2), EMPTY)
    r = ctx.run([], site=site)
    equal(r.rc, 0, "exit status")
    equal(walk(r), [(1, 200, ["cut.jpg", "slow.jpg"]), (2, 200, [])], "stdout")
    equal(r.errtext, "", "stderr")
    equal(files(ctx.dl()), {"cut.jpg": cut, "slow.jpg": slow}, "download directory")
    tries = site.seen("/img/cut.jpg")
    equal(len(tries), 2, "requests of the cut picture")
    check(gaps(tries)[0] >= 0.9, "pause before the second attempt: %r", gaps(tries))


@case("transport/a listing body cut mid-way is asked for again")
def listing_cut_mid_way(ctx):
    site = ctx.site()
    url, data = serve(site, "/img/1.jpg")
    body = page(rec(url))
    site.route(kona(1), Response(body=body, cut=len(body) // 2), Response(body=body))
    site.route(kona(2), EMPTY)
    r = ctx.run([], site=site)
    equal(r.rc, 0, "exit status")
    equal(walk(r), [(1, 200, []), (1, 200, ["1.jpg"]), (2, 200, [])], "stdout")
    equal(files(ctx.dl()), {"1.jpg": data}, "download directory")
    check(gaps(site.seen(kona(1)))[0] >= 0.9, "no pause before the second request")


@case("transport/listing body over 64 MiB is fatal")
def listing_over_64_mib(ctx):
    site = ctx.site()
    site.route(kona(1), b"[" + b" " * (64 << 20) + b"]")
    r = ctx.run([], site=site)
    fatal(r)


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


class Trust(NamedTuple):
    label: str
    env: Callable                   # the certificate variables (given the CAs); None unsets
    trusted: bool                   # the test site's certificate verifies


@table("trust", [
    Trust("system roots do not know the test CA", lambda pki: {"SSL_CERT_FILE": None},
          trusted=False),
    Trust("another CA", lambda pki: {"SSL_CERT_FILE": pki.other_ca}, trusted=False),
    Trust("SSL_CERT_DIR hashed directory",
          lambda pki: {"SSL_CERT_FILE": None, "SSL_CERT_DIR": pki.ca_dir}, trusted=True),
])
def trust(ctx, row):
    site = ctx.site()
    site.route(kona(1), EMPTY)
    r = ctx.run([], site=site, extra=row.env(ctx.pki))
    if row.trusted:
        equal(r.rc, 0, "exit status")
        equal(walk(r), [(1, 200, [])], "stdout")
    else:
        fatal(r, 'Get "%s": ' % site.url(kona(1)), "SSL certificate problem")
        equal(site.requests, [], "requests served")


# --- listing decoding ----------------------------------------------------------

class Decode(NamedTuple):
    label: str
    body: Callable                  # page 1 (given the picture's address)
    decodes: bool                   # the walk goes on; else page 1 ends the run with 2


@table("decode", [
    Decode("width as a string", lambda u: page(rec(u, "1920", 1080)), decodes=False),
    Decode("width 1920.0",
           lambda u: b'[{"file_url":"%s","width":1920.0,"height":1080}]' % u.encode(),
           decodes=False),
    Decode("empty body", lambda u: b"", decodes=False),
    Decode("trailing garbage", lambda u: page(rec(u)) + b" x", decodes=False),
    Decode("an object, not an array", lambda u: json.dumps(rec(u)).encode(), decodes=False),
    Decode("tag_string a number", lambda u: page(rec(u, tag_string=5)), decodes=False),
    Decode("null width and a FILE_URL key",
           lambda u: b'[{"FILE_URL":"%s","width":null,"height":null}]' % u.encode(),
           decodes=True),
])
def decode(ctx, row):
    site = ctx.site()
    url, data = serve(site, "/img/d.jpg")
    site.route(kona(1), row.body(url))
    site.route(kona(2), EMPTY)
    r = ctx.run([], site=site)
    equal(r.rc, 0 if row.decodes else 2, "exit status")
    if not row.decodes:
        equal(walk(r), [(1, 200, [])], "stdout")
        check(r.err.strip(), "no decoder message on stderr")
        equal(site.targets(), [kona(1)], "requests")
    else:
        equal(walk(r), [(1, 200, ["d.jpg"]), (2, 200, [])], "stdout")
        equal(files(ctx.dl()), {"d.jpg": data}, "download directory")


# --- pictures ------------------------------------------------------------------

@case("pictures/present entries are not fetched, a dangling link is replaced")
def present_entries(ctx):
    site = ctx.site()
    d = ctx.dl()
    os.makedirs(os.path.join(d, "adir.jpg"))
    with open(os.path.join(d, "old.jpg"), "wb") as f:
        f.write(b"old")
    open(os.path.join(d, "empty.jpg"), "wb").close()
    os.symlink("old.jpg", os.path.join(d, "link.jpg"))
    os.symlink("nowhere.jpg", os.path.join(d, "dangling.jpg"))
    names = ["adir.jpg", "old.jpg", "empty.jpg", "link.jpg", "dangling.jpg", "new.jpg"]
    served = {n: serve(site, "/img/" + n)[1] for n in names}
    site.route(kona(1), page(*[rec(site.url("/img/" + n)) for n in names]))
    site.route(kona(2), EMPTY)
    r = ctx.run([], site=site)
    equal(r.rc, 0, "exit status")
    equal(walk(r), [(1, 200, ["dangling.jpg", "new.jpg"]), (2, 200, [])], "stdout")
    want = {"adir.jpg": "dir", "old.jpg": b"old", "empty.jpg": b"", "link.jpg": "link->old.jpg",
            "dangling.jpg": served["dangling.jpg"], "new.jpg": served["new.jpg"]}
    equal(files(d), want, "download directory (nowhere.jpg must not appear)")
    equal(sorted(t for t in site.targets() if t.startswith("/img/")),
          ["/img/dangling.jpg", "/img/new.jpg"], "picture requests")
    r = ctx.run([], site=site)
    equal(walk(r), [(1, 200, []), (2, 200, [])], "stdout of the rerun")
    equal(len([t for t in site.targets() if t.startswith("/img/")]), 2,
          "picture requests after the rerun")


@case("pictures/name rules")
def name_rules(ctx):
    site = ctx.site()
    stored = {  # served path -> (file name, printed name)
        "/image/abc%20def.jpg": ("abc def.jpg", "abc def.jpg"),
        "/image/x.jpg?123": ("x.jpg?123", "x.jpg?123"),
        "/image/a+b.jpg": ("a+b.jpg", "a+b.jpg"),
        "/image/esc%1Bname.jpg": ("esc\x1bname.jpg", "esc\\x1bname.jpg"),
    }
    skipped = ["/image/a%2Fb.jpg", "/image/", "/image/%2e%2E", "/image/%2E"]
    data = {p: serve(site, p)[1] for p in list(stored) + skipped}
    site.route(kona(1), page(*[rec(site.url(p)) for p in list(stored) + skipped], rec("")))
    site.route(kona(2), EMPTY)
    r = ctx.run([], site=site)
    equal(r.rc, 0, "exit status")
    equal(walk(r), [(1, 200, sorted(v[1] for v in stored.values())), (2, 200, [])], "stdout")
    equal(files(ctx.dl()), {v[0]: data[p] for p, v in stored.items()}, "download directory")
    equal(sorted(t for t in site.targets() if t.startswith("/image")), sorted(stored),
          "picture requests")
    check(b"\x1b" not in r.out, "a raw control byte reached stdout")


@case("pictures/aspect 16:9 selection, a page with no match goes on")
def aspect_selection(ctx):
    site = ctx.site()
    urls = {n: serve(site, "/img/" + n)[0] for n in ("a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg")}
    site.route(kona(1), page(rec(urls["a.jpg"], 1920, 1080), rec(urls["b.jpg"], 0, 0, 1280, 720),
                             rec(urls["c.jpg"], 1920, 1081), rec(urls["d.jpg"], 1920, 0, 3840, 2160)))
    site.route(kona(2), page(rec(urls["e.jpg"], 1920, 1081)))
    site.route(kona(3), EMPTY)
    r = ctx.run(["-aspect", "16:9", "-dir", "sel"], site=site)
    equal(r.rc, 0, "exit status")
    equal(walk(r), [(1, 200, ["a.jpg", "b.jpg", "d.jpg"]), (2, 200, []), (3, 200, [])], "stdout")
    equal(sorted(files(os.path.join(ctx.tmp, "sel"))), ["a.jpg", "b.jpg", "d.jpg"], "download directory")
    equal(sorted(t for t in site.targets() if t.startswith("/img/")),
          ["/img/a.jpg", "/img/b.jpg", "/img/d.jpg"], "picture requests")


# --- proxy ---------------------------------------------------------------------

@case("proxy/CONNECT to the built-in origin, upper case wins")
def proxy_connect(ctx):
    site, plain = ctx.site(), ctx.site(tls=False)
    proxy = ctx.proxy(site.port, plain.port)
    p_data, h_data = picture_bytes("p"), picture_bytes("h")
    site.route("/image/p.jpg", Response(body=p_data))
    plain.route("/image/h.jpg", Response(body=h_data))
    site.route(kona(1, "x"), page(rec("https://konachan.com/image/p.jpg"),
                                  rec("http://konachan.com/image/h.jpg")))
    site.route(kona(2, "x"), EMPTY)
    r = ctx.run(["-tags", "x"], extra={"HTTPS_PROXY": proxy.url, "HTTP_PROXY": proxy.url,
                                      "https_proxy": "http://127.0.0.1:9",
                                      "http_proxy": "http://127.0.0.1:9"})
    ctx.note("proxy: %d CONNECT tunnels; request lines %r" % (proxy.tunnels, sorted(set(proxy.lines()))))
    equal(r.rc, 0, "exit status")
    equal(walk(r), [(1, 200, ["h.jpg", "p.jpg"]), (2, 200, [])], "stdout")
    equal(files(ctx.dl("konachan", "x")), {"p.jpg": p_data, "h.jpg": h_data}, "download directory")
    lines = set(proxy.lines())
    check("CONNECT konachan.com:443 HTTP/1.1" in lines, "proxy saw %r", lines)
    check("GET http://konachan.com/image/h.jpg HTTP/1.1" in lines, "proxy saw %r", lines)


@case("proxy/NO_PROXY host direct, redirect hop re-chooses the proxy")
def proxy_no_proxy(ctx):
    site = ctx.site()
    proxy = ctx.proxy(site.port)
    data = picture_bytes("p")
    site.route("/r/p.jpg", Response(302, b"", {"Location": "https://konachan.com/image/q.jpg"}))
    site.route("/image/q.jpg", Response(body=data))
    site.route(kona(1), page(rec(site.url("/r/p.jpg"))))
    site.route(kona(2), EMPTY)
    r = ctx.run([], site=site, extra={"HTTPS_PROXY": proxy.url, "NO_PROXY": "127.0.0.1"})
    equal(r.rc, 0, "exit status")
    equal(walk(r), [(1, 200, ["p.jpg"]), (2, 200, [])], "stdout")
    equal(files(ctx.dl()), {"p.jpg": data}, "download directory")
    equal(set(proxy.lines()), {"CONNECT konachan.com:443 HTTP/1.1"}, "proxy request lines")


@case("pictures/two records of a page with one name: the first is fetched, once")
def duplicate_names(ctx):
    site = ctx.site()
    one, two = picture_bytes("one", 200000), picture_bytes("two", 200000)
    site.route("/a/dup.jpg", Response(body=one))
    site.route("/b/dup.jpg", Response(body=two))
    site.route(kona(1), page(rec(site.url("/a/dup.jpg")), rec(site.url("/b/dup.jpg")),
                             rec(site.url("/a/dup.jpg"))))
    site.route(kona(2), EMPTY)
    r = ctx.run([], site=site)
    equal(r.rc, 0, "exit status")
    equal(walk(r), [(1, 200, ["dup.jpg"]), (2, 200, [])], "stdout")
    equal(files(ctx.dl()), {"dup.jpg": one}, "download directory")
    equal([t for t in site.targets() if "dup" in t], ["/a/dup.jpg"], "picture requests")


def _stdout_full(argv, env, cwd):
    """Runs the program with standard output on /dev/full; returns (rc, stderr)."""
    with open("/dev/full", "wb") as full:
        p = subprocess.run(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=full,
                           stderr=subprocess.PIPE, timeout=60)
    return p.returncode, p.stderr


def _stdout_closed(argv, env, cwd):
    """Runs the program with standard output closed; returns (rc, stderr)."""
    p = subprocess.run(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, timeout=60, preexec_fn=lambda: os.close(1))
    return p.returncode, p.stderr


def _stdout_reader_goes_away(argv, env, cwd):
    """Runs the program with standard output on a pipe closed after its first line; returns
    (rc, stderr)."""
    p = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    equal(p.stdout.readline(), b"Page:  1\n", "first line")
    p.stdout.close()
    err = p.stderr.read()
    p.wait(timeout=60)
    return p.returncode, err


class StandardOutput(NamedTuple):
    label: str
    run: Callable                   # runs the program with standard output set up its way
    rc: int
    stderr: list                    # the lines on stderr, less their date


@table("standard output", [
    StandardOutput("full", _stdout_full, rc=1,
                   stderr=["writing standard output: No space left on device"]),
    StandardOutput("closed", _stdout_closed, rc=0, stderr=[]),
    StandardOutput("a reader that goes away", _stdout_reader_goes_away, rc=1,
                   stderr=["writing standard output: Broken pipe"]),
])
def standard_output(ctx, row):
    site = ctx.site()
    served = {"o%d.jpg" % i: serve(site, "/img/o%d.jpg" % i)[1] for i in range(3)}
    site.route(kona(1), page(*[rec(site.url("/img/" + n)) for n in served]))
    site.route(kona(2), EMPTY)
    rc, err = row.run([ctx.binary], ctx.env(origin=site.origin), ctx.tmp)
    equal(rc, row.rc, "exit status")
    lines = [FATAL.sub(r"\1", ln) for ln in err.decode().splitlines()]
    equal(lines, row.stderr, "stderr")
    got = files(ctx.dl()) or {}
    check(not any(n.endswith(".part") for n in got), "temporary files left: %r", sorted(got))
    if rc == 0:
        equal(got, served, "download directory")
        equal(site.unmatched(), [], "requests that are not the program's (lines on a socket?)")


# --- someone watching ------------------------------------------------------------

def _set_columns(fd, columns):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))


def _on_terminal(ctx, args, site, term, stop_after=None, columns=None, resize=None,
                 stop_when=None, extra=None):
    """Runs the program with standard error on a pseudo-terminal (TERM=TERM) and standard
    output on a pipe; STOP_AFTER seconds, or the first moment STOP_WHEN() is true, when given,
    ends it with SIGINT. COLUMNS sets the terminal's width; RESIZE, (seconds, columns), changes
    it then and sends SIGWINCH. EXTRA adds to the environment. Returns (rc, out, what the
    terminal received); after a resize, also the length the terminal had received by then."""
    master, slave = pty.openpty()
    if columns is not None:
        _set_columns(slave, columns)
    env = ctx.env(origin=site.origin, extra={"TERM": term, **(extra or {})})
    p = subprocess.Popen([ctx.binary, *args], env=env, cwd=ctx.tmp, stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=slave)
    os.close(slave)
    received, out = bytearray(), bytearray()
    streams = {master: received, p.stdout.fileno(): out}
    deadline = time.monotonic() + 60
    stopped = False
    resized_at = None
    start = time.monotonic()
    while streams and time.monotonic() < deadline:
        if not stopped and ((stop_after is not None and time.monotonic() - start > stop_after)
                            or (stop_when is not None and stop_when())):
            p.send_signal(signal.SIGINT)
            stopped = True
        if resize is not None and resized_at is None and time.monotonic() - start > resize[0]:
            _set_columns(master, resize[1])
            resized_at = len(received)
            p.send_signal(signal.SIGWINCH)
        ready, _, _ = select.select(list(streams), [], [], 0.1)
        for fd in ready:
            try:
                chunk = os.read(fd, 65536)
            except OSError:  # the terminal's last holder has gone
                chunk = b""
            if chunk:
                streams[fd] += chunk
            else:
                del streams[fd]
    p.wait(timeout=10)
    os.close(master)
    if resize is not None:
        return p.returncode, bytes(out), bytes(received), resized_at
    return p.returncode, bytes(out), bytes(received)


def drawn_lines(tty):
    """The status lines drawn on the terminal, in order: what follows each erase of the line,
    less the whole lines written above it."""
    text = tty.decode("utf-8", "replace")
    return [seg.split("\n")[-1].replace("\r", "") for seg in text.split("\r\x1b[K")[1:]]


class Terminal(NamedTuple):
    label: str
    term: str                       # TERM
    drawn: bool                     # the status line and summary are drawn


@table("terminal", [
    Terminal("xterm draws the status line", term="xterm", drawn=True),
    Terminal("dumb draws nothing", term="dumb", drawn=False),
    Terminal("empty TERM draws nothing", term="", drawn=False),
])
def terminal(ctx, row):
    site = ctx.site()
    served = {}
    for i in range(3):
        url, data = serve(site, "/img/t%d.jpg" % i, stall=(1000, 0.6) if i == 0 else None)
        served["t%d.jpg" % i] = data
    site.route(kona(1), page(*[rec(site.url("/img/t%d.jpg" % i)) for i in range(3)]))
    site.route(kona(2), EMPTY)
    rc, out, tty = _on_terminal(ctx, [], site, row.term)
    equal(rc, 0, "exit status")
    lines = out.decode().splitlines()
    equal([ln for ln in lines if not ln.startswith("Downloading: ")],
          ["Page:  1", "200", "Page:  2", "200"], "stdout: the lines as without a terminal")
    equal(sorted(ln for ln in lines if ln.startswith("Downloading: ")),
          ["Downloading: t%d.jpg" % i for i in range(3)], "stdout: the pictures")
    text = tty.decode("utf-8", "replace")
    if not row.drawn:
        equal(text, "", "terminal")
        return
    check("page 1: " in text and "given up of 3" in text, "no status line: %r", text[-500:])
    check("\r\x1b[K" in text, "the status line is not redrawn in place: %r", text[-300:])
    summary = [ln for ln in text.replace("\r\x1b[K", "\n").splitlines() if ln.startswith("tagcrawl: ")]
    equal(len(summary), 1, "summary lines")
    check(re.fullmatch(r"tagcrawl: 2 pages walked, 3 pictures stored, none present, none given up, "
                       r"\S+ \S+ in \d+s", summary[0]), "summary %r", summary[0])
    equal(files(ctx.dl()), served, "download directory")


@case("terminal/an interrupted run still says what it kept")
def terminal_interrupted(ctx):
    site = ctx.site()
    url, data = serve(site, "/img/k.jpg")
    serve(site, "/img/slow.jpg", stall=(1000, 30))
    site.route(kona(1), page(rec(url), rec(site.url("/img/slow.jpg"))))
    stored = os.path.join(ctx.dl(), "k.jpg")
    ready = []

    def stop_when():
        # 0.3 s after k.jpg is stored and slow.jpg's body has begun, however long that takes
        if not ready and os.path.exists(stored) and site.wait_stalled(0):
            ready.append(time.monotonic())
        return bool(ready) and time.monotonic() - ready[0] > 0.3

    rc, out, tty = _on_terminal(ctx, [], site, "xterm-256color", stop_when=stop_when)
    equal(rc, 130, "exit status")
    text = tty.decode("utf-8", "replace")
    check(re.search(r"tagcrawl: 1 page walked, 1 picture stored, none present, none given up", text),
          "no summary: %r", text[-300:])


def _fill_pipe(fd):
    """Fills the pipe written through FD to the last byte, through a descriptor of its own so
    that FD stays blocking."""
    own = os.open("/proc/self/fd/%d" % fd, os.O_WRONLY | os.O_NONBLOCK)
    for size in (65536, 1):
        try:
            while True:
                os.write(own, b"x" * size)
        except BlockingIOError:
            pass
    os.close(own)


@table("terminal interrupted while standard output is blocked", SIGNALS)
def terminal_blocked_output(ctx, sig):
    """Standard error on a terminal, standard output on a pipe that nobody reads any more: a
    stored picture's line waits there for room, holding the output, while another picture is
    mid-body."""
    site = ctx.site()
    url, data = serve(site, "/img/a.jpg", delay=1.0)  # comes once the pipe is full
    serve(site, "/img/slow.jpg", stall=(1000, 60))
    site.route(kona(1), page(rec(url), rec(site.url("/img/slow.jpg"))))
    master, slave = pty.openpty()
    out, w = os.pipe()
    p = subprocess.Popen([ctx.binary], env=ctx.env(origin=site.origin, extra={"TERM": "xterm"}),
                         cwd=ctx.tmp, stdin=subprocess.DEVNULL, stdout=w, stderr=slave)
    os.close(slave)
    filler = os.open("/proc/self/fd/%d" % w, os.O_WRONLY)
    os.close(w)
    tty, elapsed = bytearray(), None
    try:
        seen = b""
        deadline = time.monotonic() + 20
        while not seen.endswith(b"200\n") and time.monotonic() < deadline:
            if select.select([out], [], [], 0.1)[0]:
                seen += os.read(out, 100)
        equal(seen, b"Page:  1\n200\n", "stdout before it is left unread")
        _fill_pipe(filler)
        stored = os.path.join(ctx.dl(), "a.jpg")
        while not os.path.exists(stored) and time.monotonic() < deadline:
            time.sleep(0.05)
        check(os.path.exists(stored), "a.jpg was never stored")
        check(site.wait_stalled(10), "the stalled picture was never requested")
        time.sleep(0.3)  # its line is now waiting for room in the pipe
        sent = time.monotonic()
        p.send_signal(sig.number)
        reading = True  # until the terminal's last holder has gone
        while p.poll() is None and time.monotonic() - sent < 20:
            if not reading:
                time.sleep(0.01)
            elif select.select([master], [], [], 0.05)[0]:
                try:
                    chunk = os.read(master, 65536)
                except OSError:
                    chunk = b""
                tty += chunk
                reading = bool(chunk)
        if p.poll() is not None:
            elapsed = time.monotonic() - sent
    finally:
        if p.poll() is None:
            p.kill()
        p.wait()
        for fd in (master, out, filler):
            os.close(fd)
    check(elapsed is not None, "still running 20 s after %s", sig.label)
    # The run must end within a second; the bound here only tells an end from a hang.
    check(elapsed < 5, "ended %.1f s after %s", elapsed, sig.label)
    ctx.note("ended %.2f s after %s" % (elapsed, sig.label))
    check(p.returncode == sig.rc, "exit status %r, want %d; the terminal got %r", p.returncode,
          sig.rc, bytes(tty[-2000:]))
    equal(files(ctx.dl()), {"a.jpg": data}, "download directory: no temporary file stays")


@case("terminal/an interrupt ends a run whose terminal takes no output (after Ctrl-S)")
def terminal_stopped(ctx):
    site = ctx.site()
    serve(site, "/img/slow.jpg", stall=(1000, 60))
    site.route(kona(1), page(rec(site.url("/img/slow.jpg"))))
    master, slave = pty.openpty()
    p = subprocess.Popen([ctx.binary], env=ctx.env(origin=site.origin, extra={"TERM": "xterm"}),
                         cwd=ctx.tmp, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=slave)
    try:
        check(site.wait_stalled(20), "the stalled picture was never requested")
        termios.tcflow(slave, termios.TCOOFF)
        time.sleep(0.5)  # a redraw of the status line now waits for the terminal
        sent = time.monotonic()
        p.send_signal(signal.SIGINT)
        try:
            p.wait(timeout=20)
        except subprocess.TimeoutExpired:
            pass
        elapsed = time.monotonic() - sent
    finally:
        if p.poll() is None:
            p.kill()
        p.wait()
        os.close(slave)
        os.close(master)
    equal(p.returncode, 130, "exit status")
    check(elapsed < 5, "ended %.1f s after SIGINT", elapsed)
    equal(files(ctx.dl()), {}, "download directory: no temporary file stays")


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


@case("terminal/listing retries say why and count down to the next attempt")
def terminal_listing_retries(ctx):
    # A plain http listing server: the first answer is a reset, the second a refusal with a
    # reason, then the empty page.
    lst = ctx.raw_site(tls=False)
    busy = head(503, 17, [("Retry-After", "0")]) + b'{"reason":"busy"}'
    lst.answer = first(raw(b"", "reset"), first(raw(busy), raw(head(200, 2) + EMPTY)))
    rc, out, tty = _on_terminal(ctx, [], lst, "xterm")
    equal(rc, 0, "exit status")
    equal(out.decode().splitlines(), ["Page:  1", "Page:  1", "503", "Page:  1", "200"], "stdout")
    lines = drawn_lines(tty)
    reset = "page 1: attempt 1 of 8 failed: Recv failure: Connection reset by peer; again in 1 s"
    busy2 = "page 1: attempt 2 of 8 failed: status 503: busy; again in 2 s"
    busy1 = "page 1: attempt 2 of 8 failed: status 503: busy; again in 1 s"
    for want in (reset, busy2, busy1):
        check(want in lines, "no status line %r: %r", want, lines)
    check(lines.index(reset) < lines.index(busy2) < lines.index(busy1),
          "the lines are out of order: %r", lines)


def _summary(tty):
    """The summary line the terminal received (one, and only one)."""
    text = tty.decode("utf-8", "replace")
    summary = [ln.rstrip("\r") for ln in text.replace("\r\x1b[K", "\n").splitlines()
               if ln.startswith("tagcrawl: ")]
    equal(len(summary), 1, "summary lines")
    return summary[0]


@case("terminal/pictures waiting, the pause between pages, and no rerun hint after a 404")
def terminal_waits(ctx):
    site = ctx.site()
    late, late_data = picture_bytes("late"), None
    # late.jpg waits 3 s, so gone.jpg's 1 s wait falls within it even on a loaded machine
    site.route("/img/late.jpg", Response(503, b"", {"Retry-After": "3"}), Response(body=late))
    site.route("/img/gone.jpg", Response(404))
    ok, ok_data = serve(site, "/img/ok.jpg")
    site.route(kona(1), page(rec(site.url("/img/late.jpg")), rec(site.url("/img/gone.jpg")),
                             rec(ok)))
    site.route(kona(2), EMPTY)
    rc, out, tty = _on_terminal(ctx, [], site, "xterm")
    equal(rc, 1, "exit status")
    equal(files(ctx.dl()), {"late.jpg": late, "ok.jpg": ok_data}, "download directory")
    lines = drawn_lines(tty)
    check(any(ln.startswith("page 1: ") and ln.endswith(", 2 waiting to be tried again")
              for ln in lines), "no line with both pictures waiting: %r", lines)
    check(any(re.fullmatch(r"page 1: 2 stored, 0 present, 1 given up of 3; .*, pausing", ln)
              for ln in lines), "no line pausing after page 1: %r", lines)
    check(not any("waiting" in ln for ln in lines[-3:]), "still waiting at the end: %r", lines)
    # The picture given up was refused for good: running again cannot help.
    summary = _summary(tty)
    check(re.fullmatch(r"tagcrawl: 2 pages walked, 2 pictures stored, none present, 1 given up, "
                       r"\S+ \S+ in \d+s", summary), "summary %r", summary)


@case("terminal/the rerun hint after a give-up that may pass (503)", slow=True)
def terminal_rerun_hint(ctx):
    site = ctx.site()
    site.route("/img/busy.jpg", Response(503, b"", RA0))
    ok, ok_data = serve(site, "/img/ok.jpg")
    site.route(kona(1), page(rec(site.url("/img/busy.jpg")), rec(ok)))
    site.route(kona(2), EMPTY)
    rc, out, tty = _on_terminal(ctx, [], site, "xterm")
    equal(rc, 1, "exit status")
    equal(files(ctx.dl()), {"ok.jpg": ok_data}, "download directory")
    summary = _summary(tty)
    check(re.fullmatch(r"tagcrawl: 2 pages walked, 1 picture stored, none present, 1 given up, "
                       r"\S+ \S+ in \d+s; run the same command again to retry them", summary),
          "summary %r", summary)


class WithoutFile(NamedTuple):
    label: str
    hidden: int                     # posts of the page without a file address
    site: str = "konachan"
    netrc: bool = False             # a credentials file is there
    said: str = ""                  # what the summary says of them


@table("terminal posts without a file address", [
    WithoutFile("none", 0),
    WithoutFile("one", 1, said="1 post without a file address, "),
    WithoutFile("three", 3, said="3 posts without a file address, "),
    WithoutFile("three on danbooru without an account", 3, site="danbooru",
                said="3 posts without a file address (an account may see them), "),
    WithoutFile("three on danbooru with an account", 3, site="danbooru", netrc=True,
                said="3 posts without a file address, "),
])
def terminal_without_file(ctx, row):
    """Posts that the site lists without their file (hidden from the account, or deleted) are
    fetched nowhere and counted in the summary."""
    site = ctx.site()
    served = {}
    records = []
    for i in range(2):
        url, served["w%d.jpg" % i] = serve(site, "/img/w%d.jpg" % i)
        records.append(rec(url))
    for i in range(row.hidden):  # some with the key, null or empty, some without it
        records.insert(i, {"id": 10 + i, "file_url": [None, ""][i % 2]} if i < 2
                       else {"id": 10 + i, "tag_string": "hidden"})
    if row.site == "danbooru":  # page 2: the posts before the lowest id of page 1
        site.route(danb(1), page(*records))
        site.route(danb("b1"), EMPTY)
    else:
        site.route(kona(1), page(*records))
        site.route(kona(2), EMPTY)
    extra = {}
    if row.netrc:
        path = os.path.join(ctx.tmp, "creds")
        with open(path, "w") as f:
            f.write("machine 127.0.0.1 login alice password secret\n")
        extra["NETRC"] = path
    rc, out, tty = _on_terminal(ctx, ["-site", row.site], site, "xterm", extra=extra)
    equal(rc, 0, "exit status")
    equal(files(ctx.dl(row.site)), served, "download directory")
    equal(sorted(q.target for q in site.requests if q.target.startswith("/img/")),
          ["/img/w0.jpg", "/img/w1.jpg"], "picture requests")
    summary = _summary(tty)
    check(re.fullmatch(r"tagcrawl: 2 pages walked, 2 pictures stored, none present, none given "
                       r"up, %s\S+ \S+ in \d+s" % re.escape(row.said), summary),
          "summary %r", summary)


@case("terminal/the first listing request: the line says it is waiting and for how long")
def terminal_first_wait(ctx):
    site = ctx.site()
    url, data = serve(site, "/img/f.jpg")
    site.route(kona(1), Response(body=page(rec(url)), delay=3.0))
    site.route(kona(2), Response(body=EMPTY, delay=0.5))
    rc, out, tty = _on_terminal(ctx, [], site, "xterm")
    equal(rc, 0, "exit status")
    lines = drawn_lines(tty)
    waited = [ln for ln in lines if ln.startswith("page 1: asking the site, ")]
    for want in ("page 1: asking the site, 0 s", "page 1: asking the site, 1 s",
                 "page 1: asking the site, 2 s"):
        check(want in waited, "no status line %r: %r", want, lines)
    check(lines.index(waited[0]) == 0, "something was drawn before the first wait: %r", lines)
    check("page 2: asking the site, 0 s" in lines, "the wait for page 2 is not shown: %r", lines)
    equal(files(ctx.dl()), {"f.jpg": data}, "download directory")


class Kept(NamedTuple):
    label: str
    stalled: int                    # pictures with an MD5 cut off mid-body by SIGINT


@table("terminal partial files kept after SIGINT", [Kept("one", 1), Kept("three", 3)])
def terminal_partial_kept(ctx, row):
    site = ctx.site()
    records = []
    for i in range(row.stalled):
        data = picture_bytes("p%d" % i, 50000)
        site.route("/img/p%d.jpg" % i, Response(body=data, stall=(10000, 30)))
        records.append(rec(site.url("/img/p%d.jpg" % i), md5=hashlib.md5(data).hexdigest()))
    ok, ok_data = serve(site, "/img/ok.jpg")
    records.append(rec(ok))
    site.route(kona(1), page(*records))
    parts = [os.path.join(ctx.dl(), ".p%d.jpg.part" % i) for i in range(row.stalled)]

    def all_cut():
        return os.path.exists(os.path.join(ctx.dl(), "ok.jpg")) and \
            all(os.path.exists(p) and os.path.getsize(p) >= 10000 for p in parts)
    rc, out, tty = _on_terminal(ctx, [], site, "xterm", stop_when=all_cut)
    equal(rc, 130, "exit status")
    kept = sorted(n for n in files(ctx.dl()) if n.endswith(".part"))
    equal(kept, sorted(os.path.basename(p) for p in parts), "partial files kept")
    summary = _summary(tty)
    want = "1 partial file" if row.stalled == 1 else "%d partial files" % row.stalled
    check(re.fullmatch(r"tagcrawl: 1 page walked, 1 picture stored, none present, none given up, "
                       r"\S+ \S+ in \d+s; %s kept for the next run" % want, summary),
          "summary %r", summary)


@case("terminal/a narrow terminal: every redraw fits, also after a resize")
def terminal_narrow(ctx):
    site = ctx.site()
    served = {}
    for i in range(3):
        url, data = serve(site, "/img/n%d.jpg" % i, stall=(1000, 3) if i == 0 else None)
        served["n%d.jpg" % i] = data
    site.route(kona(1), page(*[rec(site.url("/img/n%d.jpg" % i)) for i in range(3)]))
    site.route(kona(2), EMPTY)
    rc, out, tty, resized_at = _on_terminal(ctx, [], site, "xterm", columns=20,
                                            resize=(1.5, 45))
    equal(rc, 0, "exit status")
    check(resized_at is not None, "never resized")
    before, after = drawn_lines(tty[:resized_at]), drawn_lines(tty[resized_at:])
    check(before and after, "status lines before %r and after %r the resize", before, after)
    for ln in before:
        check(len(ln) <= 19, "a line wider than 19 columns before the resize: %r", ln)
    for ln in after:
        check(len(ln) <= 44, "a line wider than 44 columns after the resize: %r", ln)
    check(any(len(ln) > 19 for ln in after), "the new width was not used: %r", after)
    equal(files(ctx.dl()), served, "download directory")


class IgnoredWords(NamedTuple):
    label: str
    args: list
    target: str                     # the listing asked for
    named: Optional[str] = None     # the ignored words as stderr names them; None: no line


@table("ignored words", [
    IgnoredWords("a word that is not an option", ["cat", "dog"], kona(1), named='"cat" "dog"'),
    IgnoredWords("the word after a bare -safe", ["-safe", "false", "-tags", "cat"],
                 kona(1, "", True), named='"false" "-tags" "cat"'),
    IgnoredWords("a lone dash", ["-tags", "x", "-", "y"], kona(1, "x"), named='"-" "y"'),
    IgnoredWords("after a double dash", ["--", "-tags", "a b"], kona(1), named='"-tags" "a b"'),
    IgnoredWords("a double dash alone names nothing", ["-tags", "x", "--"], kona(1, "x")),
])
def ignored_words(ctx, row):
    site = ctx.site()
    site.route(row.target, EMPTY)
    r = ctx.run(row.args, site=site)
    equal(r.rc, 0, "exit status")
    equal(walk(r), [(1, 200, [])], "stdout: the walk is unchanged")
    equal(site.targets(), [row.target], "listing requests")
    lines = r.said
    equal(lines, ["ignoring arguments after the options: " + row.named] if row.named else [],
          "stderr")
    check(all(FATAL.match(ln) for ln in r.errtext.splitlines()), "unstamped stderr line")


# --- accounts ------------------------------------------------------------------------

SECRET = "s3cret-api-key"


def _basic(login, password):
    import base64
    return "Basic " + base64.b64encode(("%s:%s" % (login, password)).encode()).decode()


class Netrc(NamedTuple):
    label: str
    text: str                       # the credentials file
    by_variable: bool = False       # $NETRC names a file outside HOME; else it is ~/.netrc


@table("netrc", [
    Netrc("~/.netrc names the listing host",
          "machine 127.0.0.1 login alice password %s\n" % SECRET),
    Netrc("NETRC names the file", "machine 127.0.0.1\n  login alice\n  password %s\n" % SECRET,
          by_variable=True),
])
def netrc(ctx, row):
    # The listing host is 127.0.0.1; pictures come from localhost (the same certificate), from
    # 127.0.0.1 over plain http, and from 127.0.0.1 through a redirect to localhost.
    site, pics, plain = ctx.site(), ctx.site(), ctx.site(tls=False)
    on_localhost = pics.origin.replace("127.0.0.1", "localhost")
    a = picture_bytes("a")
    pics.route("/img/a.jpg", Response(body=a))
    b = picture_bytes("b")
    plain.route("/img/b.jpg", Response(body=b))
    c = picture_bytes("c")
    pics.route("/img/c.jpg", Response(body=c))
    site.route("/r/c.jpg", Response(302, b"", {"Location": on_localhost + "/img/c.jpg"}))
    site.route(danb(1), page(rec(on_localhost + "/img/a.jpg"), rec(plain.url("/img/b.jpg")),
                             rec(site.url("/r/c.jpg"))))
    site.route(danb("b1"), EMPTY)  # every record of page 1 has id 1
    path = os.path.join(ctx.tmp, "creds") if row.by_variable else os.path.join(ctx.home, ".netrc")
    with open(path, "w") as f:
        f.write(row.text)
    extra = {"NETRC": path} if row.by_variable else {}
    r = ctx.run(["-site", "danbooru"], site=site, extra=extra)
    equal(r.rc, 0, "exit status")
    equal(walk(r), [(1, 200, ["a.jpg", "b.jpg", "c.jpg"]), (2, 200, [])], "stdout")
    equal(files(ctx.dl("danbooru")), {"a.jpg": a, "b.jpg": b, "c.jpg": c}, "download directory")
    auth = {q.target: q.headers.get("authorization") for q in site.requests}
    equal(auth, {danb(1): _basic("alice", SECRET), danb("b1"): _basic("alice", SECRET),
                 "/r/c.jpg": _basic("alice", SECRET)}, "credentials sent to the listing host")
    for other in (pics, plain):
        sent = [q.target for q in other.requests if "authorization" in q.headers]
        equal(sent, [], "requests elsewhere that carried credentials")
    check(SECRET.encode() not in r.out + r.err, "the secret reached the output")


def _netrc_text(text):
    def make(ctx, path):
        with open(path, "w") as f:
            f.write(text)
    return make


def _netrc_directory(ctx, path):
    os.mkdir(path)


_LIBC = ctypes.CDLL(None, use_errno=True)  # loaded here: a child between fork and exec only calls


def _without_file_override():
    """In the child: drops the capabilities by which root reads any file from the bounding
    set, so that the program runs without them."""
    for cap in (1, 2):  # CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH
        if _LIBC.prctl(24, cap, 0, 0, 0) != 0:  # PR_CAPBSET_DROP
            raise OSError(ctypes.get_errno(), "dropping a capability")


def _netrc_no_permission(ctx, path):
    """A file of mode 000; as root, the run goes without the capabilities that pass over
    permissions. Returns the run's preexec, or False (with a note) when no run can be kept
    from reading the file."""
    _netrc_text("machine 127.0.0.1 login alice password %s\n" % SECRET)(ctx, path)
    os.chmod(path, 0)
    preexec = _without_file_override if os.geteuid() == 0 else None
    try:
        probe = subprocess.run([sys.executable, "-c", "open(%r)" % path], preexec_fn=preexec,
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        denied = probe.returncode != 0 and b"PermissionError" in probe.stderr
    except subprocess.SubprocessError:  # the capabilities could not be dropped
        denied = False
    if not denied:
        ctx.note("skipped: running as root, and a file of mode 000 cannot be made unreadable")
        return False
    return preexec


class NetrcRefused(NamedTuple):
    label: str
    make: Callable                  # makes ~/.netrc at the path given; may return a preexec
    ends_run: bool                  # the run ends at the first request
    reason: str = ""                # after the file's name in the fatal line; "": libcurl's


@table("netrc refused", [
    NetrcRefused("a file that cannot be parsed ends the run at the first request",
                 _netrc_text('machine "127.0.0.1 login alice password %s\n' % SECRET),
                 ends_run=True),
    NetrcRefused("a directory in place of the file ends the run at the first request",
                 _netrc_directory, ends_run=True, reason="Is a directory"),
    NetrcRefused("a file that cannot be read ends the run at the first request",
                 _netrc_no_permission, ends_run=True, reason="Permission denied"),
    NetrcRefused("a default entry goes to every https host",
                 _netrc_text("default login bob password %s\n" % SECRET), ends_run=False),
])
def netrc_refused(ctx, row):
    site = ctx.site()
    url, data = serve(site, "/img/p.jpg")
    site.route(kona(1), page(rec(url)))
    site.route(kona(2), EMPTY)
    path = os.path.join(ctx.home, ".netrc")
    preexec = row.make(ctx, path)
    if preexec is False:
        return
    r = ctx.run([], site=site, preexec=preexec)
    check(SECRET.encode() not in r.out + r.err, "the secret reached the output")
    if row.ends_run:
        cause = "cannot read the credentials in \"%s\": %s" % (path, row.reason)
        hits = fatal(r, cause)
        if row.reason:
            check(any(h.endswith('Get "%s": %s' % (site.url(kona(1)), cause)) for h in hits),
                  "not the fatal line of the first request: %r", hits)
        equal(site.requests, [], "requests served")
        return
    equal(r.rc, 0, "exit status")
    equal({q.headers.get("authorization") for q in site.requests}, {_basic("bob", SECRET)},
          "credentials of every request")


def _strace_works():
    if shutil.which("strace") is None:
        return False
    probe = subprocess.run(["strace", "-o", os.devnull, "true"], stdin=subprocess.DEVNULL,
                           capture_output=True)
    return probe.returncode == 0


@case("netrc/a missing file is no error, and is looked for once")
def netrc_missing(ctx):
    site = ctx.site()
    served = {}
    for n in ("m0.jpg", "m1.jpg", "m2.jpg"):
        served[n] = serve(site, "/img/" + n)[1]
    site.route(kona(1), page(*[rec(site.url("/img/" + n)) for n in served]))
    site.route(kona(2), EMPTY)
    path = os.path.join(ctx.home, ".netrc")
    argv = [ctx.binary]
    log = os.path.join(ctx.tmp, "strace.log")
    traced = _strace_works()
    if traced:
        argv = ["strace", "-f", "-qq", "-e", "trace=open,openat,stat,newfstatat,access",
                "-o", log, *argv]
    else:
        ctx.note("strace cannot run here: the opens of the missing file are not counted")
    p = subprocess.run(argv, env=ctx.env(origin=site.origin), cwd=ctx.tmp,
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    equal(p.returncode, 0, "exit status")
    equal(p.stderr, b"", "stderr")
    equal(files(ctx.dl()), served, "download directory")
    equal([q.headers.get("authorization") for q in site.requests], [None] * 5,
          "credentials of the requests")
    if traced:
        with open(log) as f:
            looks = [ln for ln in f if '"%s"' % path in ln]
        equal(len(looks), 1, "times the missing file was looked for (%r)" % looks)
