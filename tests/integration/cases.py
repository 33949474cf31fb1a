"""The integration cases. Each gets its own servers, HOME and temp dir."""

import email.utils
import hashlib
import json
import os
import pty
import re
import select
import signal
import subprocess
import time
import urllib.parse

from harness import (EMPTY, FATAL, UMASK, SIGNALS, case, check, danb, equal, fatal, files, gaps,
                     interrupt, kona, page, picture_bytes, rec, table, walk)
from testsite import Response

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
def _(ctx):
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
    check(r.elapsed >= 2.7, "three pages answered 200 took %.2f s, want three 1 s pauses",
          r.elapsed)
    d = ctx.dl("konachan", tags)
    modes = {oct(os.stat(os.path.join(d, n)).st_mode & 0o777) for n in want}
    equal(modes, {oct(0o666 & ~UMASK)}, "permission bits of the pictures")
    equal(oct(os.stat(d).st_mode & 0o777), oct(0o777 & ~UMASK), "permission bits of the directory")
    equal(site.connections, 1, "TCP connections to the listing host for the whole walk")


@case("walk/danbooru safe addresses and null page")
def _(ctx):
    site, pics = ctx.site(), ctx.site()
    records = rewrite(ctx.fixture("danbooru-page.json"), "https://cdn.donmai.us", pics.origin)
    want = {}
    for x in records:
        if x.get("file_url"):
            path = urllib.parse.urlsplit(x["file_url"]).path
            want[name_of(path)] = serve(pics, path)[1]
            x["md5"] = hashlib.md5(want[name_of(path)]).hexdigest().upper()
    site.route(danb(1, "cat", True), page(*records))
    site.route(danb(2, "cat", True), b"null")
    other = ctx.site()
    r = ctx.run(["-site", "danbooru", "-safe", "-tags", "cat"], origin=other.origin,
                danbooru=site.origin)
    equal(other.targets(), [], "requests to the konachan origin")
    equal(r.rc, 0, "exit status")
    equal(walk(r), [(1, 200, sorted(want)), (2, 200, [])], "stdout")
    equal(site.targets(), [danb(1, "cat", True), danb(2, "cat", True)], "listing requests")
    equal(files(ctx.dl("danbooru", "cat")), want, "download directory")
    equal(len(pics.requests), len(want), "picture requests (the record without file_url is skipped)")


@table("address", [
    ("konachan defaults", [], "k", kona(1), ("konachan", "")),
    ("konachan safe, tags normalised", ["-safe", "-tags", "a b,c=d"], "k",
     kona(1, "a_b+c:d", True), ("konachan", "a_b+c:d")),
    ("danbooru", ["-site", "danbooru", "-tags", "cat"], "d", danb(1, "cat"), ("danbooru", "cat")),
    ("capital Danbooru is konachan", ["-site", "Danbooru", "-tags", "cat"], "k", kona(1, "cat"),
     ("Danbooru", "cat")),
    ("percent sent unchanged", ["-tags", "100%"], "k", kona(1, "100%"), ("konachan", "100%")),
    ("number sign ends the query", ["-safe", "-tags", "a#b"], "k",
     "/post.json?limit=100&page=1&tags=a", ("konachan", "a#b")),
    ("dir option, null page", ["-dir", "out/x", "-tags", "t"], "k", kona(1, "t"), None),
])
def _(ctx, args, which, target, where):
    k, d = ctx.site(), ctx.site()
    (k if which == "k" else d).route(target, b"null" if where is None else EMPTY)
    r = ctx.run(args, origin=k.origin, danbooru=d.origin)
    equal(r.rc, 0, "exit status")
    equal(walk(r), [(1, 200, [])], "stdout")
    equal((k if which == "k" else d).targets(), [target], "listing requests")
    equal((d if which == "k" else k).targets(), [], "requests to the other site")
    directory = ctx.dl(*where) if where else os.path.join(ctx.tmp, "out", "x")
    check(os.path.isdir(directory), "download directory %s not created", directory)
    check(r.elapsed >= 0.9, "no 1 s pause after the last page (%.2f s)", r.elapsed)


USAGE_NEEDLES = ["Usage of ", "  -aspect string", "  -safe\n", "  -site string",
                 '(default "konachan")']


@table("command line", [
    ("help", ["-h"], {}, 0, USAGE_NEEDLES),
    ("unknown option", ["-bogus"], {}, 2, ["flag provided but not defined: -bogus"] + USAGE_NEEDLES),
    ("aspect without colon", ["-aspect", "16"], {}, 2,
     ['invalid value "16" for flag -aspect: want WIDTH:HEIGHT, for example 16:9'] + USAGE_NEEDLES),
    ("empty aspect", ["-aspect="], {}, 2, ['invalid value "" for flag -aspect: want WIDTH:HEIGHT']),
    ("HOME unset", ["-dir", "d"], {"HOME": None}, 1, ["$HOME is not defined"]),
    ("tab in tags", ["-tags", "a\tb"], {}, 1, ['parse "']),
])
def _(ctx, args, env, rc, needles):
    site = ctx.site()
    r = ctx.run(args, site=site, extra=env)
    equal(r.rc, rc, "exit status")
    for n in needles:
        check(n in r.errtext, "stderr lacks %r", n)
    if rc == 1:
        fatal(r)
    equal(site.targets(), [], "requests")
    if args[0] != "-tags":
        equal(r.out, b"", "stdout")


# --- refusals ------------------------------------------------------------------

@table("listing refused", [
    ("421 waits 1 s", [Response(421), EMPTY], [421], [0.9]),
    ("421 with Retry-After 0 still waits 1 s", [Response(421, headers=RA0), EMPTY], [421], [0.9]),
    ("503 with Retry-After 0 still waits 1 s", [Response(503, headers=RA0), EMPTY], [503], [0.9]),
    ("429 with a Retry-After date long past still waits 1 s",
     [Response(429, headers={"Retry-After": "Sun, 01 Jan 2001 00:00:00 GMT"}), EMPTY], [429],
     [0.9]),
    ("503 pauses 1 s then 2 s", [Response(503), Response(503), EMPTY], [503, 503], [0.9, 1.9]),
    ("429 Retry-After 2", [Response(429, b"{}", {"Retry-After": "2"}), EMPTY], [429], [1.9]),
    ("503 Retry-After as an HTTP date", "date", [503], [1.5]),
])
def _(ctx, responses, statuses, min_gaps):
    site = ctx.site()
    if responses == "date":
        when = email.utils.formatdate(time.time() + 3, usegmt=True)
        responses = [Response(503, b"", {"Retry-After": when}), EMPTY]
    site.route(kona(1), *responses)
    r = ctx.run([], site=site)
    equal(r.rc, 0, "exit status")
    equal(walk(r), [(1, s, []) for s in statuses] + [(1, 200, [])], "stdout")
    got = gaps(site.requests)
    equal(len(got), len(min_gaps), "repeats of page 1")
    for g, want in zip(got, min_gaps):
        check(g >= want, "pause before the repeat: %.2f s, want >= %.1f s (all gaps %r)",
              g, want, got)


@case("listing refused/three refusals on each of two pages are survived")
def _(ctx):
    site, pics = ctx.site(), ctx.site()
    url, data = serve(pics, "/p.jpg")
    site.route(kona(1), *[Response(503, headers=RA0)] * 3, page(rec(url)))
    site.route(kona(2), *[Response(503, headers=RA0)] * 3, EMPTY)
    r = ctx.run([], site=site)
    equal(r.rc, 0, "exit status")
    equal(walk(r), [(1, 503, [])] * 3 + [(1, 200, ["p.jpg"])] + [(2, 503, [])] * 3
          + [(2, 200, [])], "stdout")
    equal(files(ctx.dl()), {"p.jpg": data}, "download directory")


@table("listing refused until the run ends", [
    # label, body (a fixture's name, bytes or None), status, the site's reason, requests made
    ("danbooru 410 message, at the second answer", "danbooru-error-410.json", 410,
     "You cannot go beyond page 1000.", 2),
    ("konachan 500 reason, at the eighth answer", "konachan-error-500.json", 500,
     "You cannot search for more than 6 tags at a time", 8),
    ("body not JSON", None, 404, None, 2),
    ("control bytes in the message", b'{"message":"bad\\u001b[2J news"}', 422, "bad\\x1b[2J news",
     2),
], slow={"konachan 500 reason, at the eighth answer"})
def _(ctx, body, status, reason, requests):
    if requests == 8 and ctx.plain_build_only():  # 91 s of pauses
        return
    site = ctx.site()
    if isinstance(body, str):
        body = ctx.fixture(body)
    site.route(danb(1), Response(status, body or b"<html>Bad gateway</html>", RA0))
    r = ctx.run(["-site", "danbooru"], site=site, timeout=150)
    equal(walk(r), [(1, status, [])] * requests, "stdout")
    equal(len(site.requests), requests, "requests of page 1")
    hits = fatal(r, str(status), *([reason] if reason else []))
    check(any(re.search(r"page\D{0,3}1\b", h) for h in hits), "the page is not named: %r", hits)
    check(b"\x1b" not in r.err, "a raw control byte reached stderr")


@case("picture refused/404 then 503 then served, paced")
def _(ctx):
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
def _(ctx):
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
    lines = [FATAL.sub(r"\1", ln) for ln in r.errtext.splitlines()]
    check(any(bad in ln and "503" in ln for ln in lines), "no stderr line names %s and 503", bad)
    check(any(bad not in ln and re.search(r"\b1\b", ln) for ln in lines),
          "no stderr line counts 1 picture not stored: %r", lines)


# --- transport -----------------------------------------------------------------

REDIRECT_CODES = [301, 302, 303, 307, 308]


@table("redirects", [("9 followed", 9), ("10th is fatal", 10)])
def _(ctx, n):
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
    if n == 9:
        equal(r.rc, 0, "exit status")
        equal(walk(r), [(1, 200, ["r.jpg"]), (2, 200, [])], "stdout")
        equal(files(ctx.dl()), {"r.jpg": data}, "download directory (https -> http redirect)")
        equal(site.targets()[:n + 1], hops + ["/final"], "requests along the chain")
    else:
        fatal(r, 'Get "', "stopped after 10 redirects")
        equal(site.targets(), hops, "requests along the chain")


@case("transport/gzip listing and picture")
def _(ctx):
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
def _(ctx):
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
def _(ctx):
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
def _(ctx):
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


@table("trust", [
    ("system roots do not know the test CA", {"SSL_CERT_FILE": None}, False),
    ("another CA", "other", False),
    ("SSL_CERT_DIR hashed directory", "dir", True),
])
def _(ctx, env, trusted):
    site = ctx.site()
    site.route(kona(1), EMPTY)
    if env == "other":
        env = {"SSL_CERT_FILE": ctx.pki.other_ca}
    elif env == "dir":
        env = {"SSL_CERT_FILE": None, "SSL_CERT_DIR": ctx.pki.ca_dir}
    r = ctx.run([], site=site, extra=env)
    if trusted:
        equal(r.rc, 0, "exit status")
        equal(walk(r), [(1, 200, [])], "stdout")
    else:
        fatal(r, 'Get "%s": ' % site.url(kona(1)), "SSL certificate problem")
        equal(site.requests, [], "requests served")


# --- listing decoding ----------------------------------------------------------

@table("decode", [
    ("width as a string", lambda u: page(rec(u, "1920", 1080)), 2),
    ("width 1920.0", lambda u: b'[{"file_url":"%s","width":1920.0,"height":1080}]' % u.encode(), 2),
    ("empty body", lambda u: b"", 2),
    ("trailing garbage", lambda u: page(rec(u)) + b" x", 2),
    ("an object, not an array", lambda u: json.dumps(rec(u)).encode(), 2),
    ("tag_string a number", lambda u: page(rec(u, tag_string=5)), 2),
    ("null width and a FILE_URL key",
     lambda u: b'[{"FILE_URL":"%s","width":null,"height":null}]' % u.encode(), 0),
])
def _(ctx, body, rc):
    site = ctx.site()
    url, data = serve(site, "/img/d.jpg")
    site.route(kona(1), body(url))
    site.route(kona(2), EMPTY)
    r = ctx.run([], site=site)
    equal(r.rc, rc, "exit status")
    if rc == 2:
        equal(walk(r), [(1, 200, [])], "stdout")
        check(r.err.strip(), "no decoder message on stderr")
        equal(site.targets(), [kona(1)], "requests")
    else:
        equal(walk(r), [(1, 200, ["d.jpg"]), (2, 200, [])], "stdout")
        equal(files(ctx.dl()), {"d.jpg": data}, "download directory")


# --- pictures ------------------------------------------------------------------

@case("pictures/present entries are not fetched, a dangling link is replaced")
def _(ctx):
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
def _(ctx):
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


@table("pictures fatal", [
    ("bad escape", lambda s, p: s.url("/image/pic%zz.jpg"), 'invalid URL escape "%zz"'),
    ("ftp scheme", lambda s, p: "ftp://127.0.0.1:%d/image/f.jpg" % s.port, None),
    ("no scheme", lambda s, p: "//127.0.0.1:%d/image/n.jpg" % s.port, None),
    ("redirect to ftp", lambda s, p: p.url("/image/r.jpg"), None),
])
def _(ctx, url, needle):
    site, pics = ctx.site(tls=False), ctx.site()
    pics.route("/image/r.jpg", Response(302, b"", {"Location": "ftp://127.0.0.1:%d/r.jpg" % site.port}))
    for p in ("/image/pic%zz.jpg", "/image/f.jpg", "/image/n.jpg", "/r.jpg"):
        serve(site, p)
    site.route(kona(1), page(rec(url(site, pics))))
    site.route(kona(2), EMPTY)
    r = ctx.run([], site=site)
    fatal(r, *([needle] if needle else []))
    equal(site.targets(), [kona(1)], "requests to the listing/file host")
    equal(site.connections, 1, "TCP connections to the listing/file host")
    equal(files(ctx.dl()), {}, "download directory")


@case("pictures/aspect 16:9 selection, a page with no match goes on")
def _(ctx):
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
def _(ctx):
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
def _(ctx):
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
def _(ctx):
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


@table("standard output", [
    # label, how standard output is set up, exit status, the error on stderr or None
    ("full", "full", 1, "writing standard output: No space left on device"),
    ("closed", "closed", 0, None),
    ("a reader that goes away", "head", 1, "writing standard output: Broken pipe"),
])
def _(ctx, kind, rc, error):
    site = ctx.site()
    served = {"o%d.jpg" % i: serve(site, "/img/o%d.jpg" % i)[1] for i in range(3)}
    site.route(kona(1), page(*[rec(site.url("/img/" + n)) for n in served]))
    site.route(kona(2), EMPTY)
    env = ctx.env(origin=site.origin)
    argv = [ctx.binary]
    if kind == "full":
        with open("/dev/full", "wb") as full:
            p = subprocess.run(argv, env=env, cwd=ctx.tmp, stdin=subprocess.DEVNULL, stdout=full,
                               stderr=subprocess.PIPE, timeout=60)
        err = p.stderr
    elif kind == "closed":
        p = subprocess.run(argv, env=env, cwd=ctx.tmp, stdin=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, timeout=60, preexec_fn=lambda: os.close(1))
        err = p.stderr
    else:
        p = subprocess.Popen(argv, env=env, cwd=ctx.tmp, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        equal(p.stdout.readline(), b"Page:  1\n", "first line")
        p.stdout.close()
        err = p.stderr.read()
        p.wait(timeout=60)
    equal(p.returncode, rc, "exit status")
    lines = [FATAL.sub(r"\1", ln) for ln in err.decode().splitlines()]
    equal(lines, [error] if error else [], "stderr")
    got = files(ctx.dl()) or {}
    check(not any(n.endswith(".part") for n in got), "temporary files left: %r", sorted(got))
    if rc == 0:
        equal(got, served, "download directory")
        equal(site.unmatched(), [], "requests that are not the program's (lines on a socket?)")


# --- someone watching ------------------------------------------------------------

def _on_terminal(ctx, args, site, term, stop_after=None):
    """Runs the program with standard error on a pseudo-terminal (TERM=TERM) and standard
    output on a pipe; STOP_AFTER seconds, when given, ends it with SIGINT. Returns (rc, out,
    what the terminal received)."""
    master, slave = pty.openpty()
    env = ctx.env(origin=site.origin, extra={"TERM": term})
    p = subprocess.Popen([ctx.binary, *args], env=env, cwd=ctx.tmp, stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=slave)
    os.close(slave)
    received, out = bytearray(), bytearray()
    streams = {master: received, p.stdout.fileno(): out}
    deadline = time.monotonic() + 60
    stopped = False
    start = time.monotonic()
    while streams and time.monotonic() < deadline:
        if stop_after is not None and not stopped and time.monotonic() - start > stop_after:
            p.send_signal(signal.SIGINT)
            stopped = True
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
    return p.returncode, bytes(out), bytes(received)


@table("terminal", [
    # label, TERM, whether the status line and summary are drawn
    ("xterm draws the status line", "xterm", True),
    ("dumb draws nothing", "dumb", False),
    ("empty TERM draws nothing", "", False),
])
def _(ctx, term, drawn):
    site = ctx.site()
    served = {}
    for i in range(3):
        url, data = serve(site, "/img/t%d.jpg" % i, stall=(1000, 0.6) if i == 0 else None)
        served["t%d.jpg" % i] = data
    site.route(kona(1), page(*[rec(site.url("/img/t%d.jpg" % i)) for i in range(3)]))
    site.route(kona(2), EMPTY)
    rc, out, tty = _on_terminal(ctx, [], site, term)
    equal(rc, 0, "exit status")
    lines = out.decode().splitlines()
    equal([ln for ln in lines if not ln.startswith("Downloading: ")],
          ["Page:  1", "200", "Page:  2", "200"], "stdout: the lines as without a terminal")
    equal(sorted(ln for ln in lines if ln.startswith("Downloading: ")),
          ["Downloading: t%d.jpg" % i for i in range(3)], "stdout: the pictures")
    text = tty.decode("utf-8", "replace")
    if not drawn:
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
def _(ctx):
    site = ctx.site()
    url, data = serve(site, "/img/k.jpg")
    serve(site, "/img/slow.jpg", stall=(1000, 30))
    site.route(kona(1), page(rec(url), rec(site.url("/img/slow.jpg"))))
    rc, out, tty = _on_terminal(ctx, [], site, "xterm-256color", stop_after=2.5)
    equal(rc, 130, "exit status")
    text = tty.decode("utf-8", "replace")
    check(re.search(r"tagcrawl: 1 page walked, 1 picture stored, none present, none given up", text),
          "no summary: %r", text[-300:])


@table("ignored words", [
    # label, arguments, the words named, the listing asked for
    ("a word that is not an option", ["cat", "dog"], '"cat" "dog"', kona(1)),
    ("the word after a bare -safe", ["-safe", "false", "-tags", "cat"], '"false" "-tags" "cat"',
     kona(1, "", True)),
    ("a lone dash", ["-tags", "x", "-", "y"], '"-" "y"', kona(1, "x")),
    ("after a double dash", ["--", "-tags", "a b"], '"-tags" "a b"', kona(1)),
    ("a double dash alone names nothing", ["-tags", "x", "--"], None, kona(1, "x")),
])
def _(ctx, args, named, target):
    site = ctx.site()
    site.route(target, EMPTY)
    r = ctx.run(args, site=site)
    equal(r.rc, 0, "exit status")
    equal(walk(r), [(1, 200, [])], "stdout: the walk is unchanged")
    equal(site.targets(), [target], "listing requests")
    lines = [FATAL.sub(r"\1", ln) for ln in r.errtext.splitlines()]
    equal(lines, ["ignoring arguments after the options: " + named] if named else [], "stderr")
    check(all(FATAL.match(ln) for ln in r.errtext.splitlines()), "unstamped stderr line")


# --- accounts ------------------------------------------------------------------------

SECRET = "s3cret-api-key"


def _basic(login, password):
    import base64
    return "Basic " + base64.b64encode(("%s:%s" % (login, password)).encode()).decode()


@table("netrc", [
    # label, file name below HOME (None: $NETRC names a file elsewhere), netrc text
    ("~/.netrc names the listing host", ".netrc",
     "machine 127.0.0.1 login alice password %s\n" % SECRET),
    ("NETRC names the file", None, "machine 127.0.0.1\n  login alice\n  password %s\n" % SECRET),
])
def _(ctx, below_home, text):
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
    site.route(danb(2), EMPTY)
    path = os.path.join(ctx.home, below_home) if below_home else os.path.join(ctx.tmp, "creds")
    with open(path, "w") as f:
        f.write(text)
    extra = {} if below_home else {"NETRC": path}
    r = ctx.run(["-site", "danbooru"], site=site, extra=extra)
    equal(r.rc, 0, "exit status")
    equal(walk(r), [(1, 200, ["a.jpg", "b.jpg", "c.jpg"]), (2, 200, [])], "stdout")
    equal(files(ctx.dl("danbooru")), {"a.jpg": a, "b.jpg": b, "c.jpg": c}, "download directory")
    auth = {q.target: q.headers.get("authorization") for q in site.requests}
    equal(auth, {danb(1): _basic("alice", SECRET), danb(2): _basic("alice", SECRET),
                 "/r/c.jpg": _basic("alice", SECRET)}, "credentials sent to the listing host")
    for other in (pics, plain):
        sent = [q.target for q in other.requests if "authorization" in q.headers]
        equal(sent, [], "requests elsewhere that carried credentials")
    check(SECRET.encode() not in r.out + r.err, "the secret reached the output")


@table("netrc refused", [
    # label, netrc text, whether it ends the run
    ("a file that cannot be parsed ends the run at the first request",
     'machine "127.0.0.1 login alice password %s\n' % SECRET, True),
    ("a default entry goes to every https host", "default login bob password %s\n" % SECRET,
     False),
])
def _(ctx, text, fatal_run):
    site = ctx.site()
    url, data = serve(site, "/img/p.jpg")
    site.route(kona(1), page(rec(url)))
    site.route(kona(2), EMPTY)
    path = os.path.join(ctx.home, ".netrc")
    with open(path, "w") as f:
        f.write(text)
    r = ctx.run([], site=site)
    check(SECRET.encode() not in r.out + r.err, "the secret reached the output")
    if fatal_run:
        fatal(r, "cannot read the credentials in \"%s\"" % path)
        equal(site.requests, [], "requests served")
        return
    equal(r.rc, 0, "exit status")
    equal({q.headers.get("authorization") for q in site.requests}, {_basic("bob", SECRET)},
          "credentials of every request")
