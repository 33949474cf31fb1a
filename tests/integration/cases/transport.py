"""Cases of the way requests travel: redirects, compressed bodies, bodies cut
mid-way, certificates and proxies."""

import zlib
from typing import Callable, NamedTuple

from harness import (EMPTY, case, check, equal, fatal, files, gaps, kona, page, picture_bytes, rec,
                     table, walk)
from fixtures import CHUNKED, Disk, _chunk, _deflate, _gz, listing, rerun_whole, serve
from testsite import Response, head, raw, routed, whole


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


def blame(r, url, needles):
    """A fatal line naming URL (as the request that failed) and holding every needle."""
    hits = fatal(r, 'Get "%s"' % url if url else "", *needles)
    check(b"\x1b" not in r.err and b"\x00" not in r.err, "a raw control byte reached stderr")
    return hits


def _raw_deflate(data):
    z = zlib.compressobj(wbits=-15)
    return z.compress(data) + z.flush()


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
