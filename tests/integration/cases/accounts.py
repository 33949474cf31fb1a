"""Cases of accounts: credentials from ~/.netrc or $NETRC, sent to the listing host
only; a credentials file that cannot be read; passwords in addresses, never shown."""

import os
import re
import shutil
import subprocess
from typing import Callable, NamedTuple, Optional

from harness import (EMPTY, FATAL, case, check, danb, equal, fatal, files, kona, page,
                     picture_bytes, rec, table, walk)
from fixtures import listing, serve, unreadable
from testsite import Response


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
    site.route(danb(1), page(rec(on_localhost + "/img/a.jpg", id=3),
                             rec(plain.url("/img/b.jpg"), id=2), rec(site.url("/r/c.jpg"), id=1)))
    site.route(danb("b1"), EMPTY)  # the posts before the lowest id of page 1
    site.route(danb("b2"), page(rec(site.url("/r/c.jpg"), id=1)))  # and the check of that end
    path = os.path.join(ctx.tmp, "creds") if row.by_variable else os.path.join(ctx.home, ".netrc")
    with open(path, "w") as f:
        f.write(row.text)
    extra = {"NETRC": path} if row.by_variable else {}
    r = ctx.run(["-site", "danbooru"], site=site, extra=extra)
    equal(r.rc, 0, "exit status")
    equal(walk(r), [(1, 200, ["a.jpg", "b.jpg", "c.jpg"]), (2, 200, []), (2, 200, [])], "stdout")
    equal(files(ctx.dl("danbooru")), {"a.jpg": a, "b.jpg": b, "c.jpg": c}, "download directory")
    auth = {q.target: q.headers.get("authorization") for q in site.requests}
    equal(auth, {danb(1): _basic("alice", SECRET), danb("b1"): _basic("alice", SECRET),
                 danb("b2"): _basic("alice", SECRET),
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


def _netrc_no_permission(ctx, path):
    """A file of mode 000 (see unreadable). Returns the run's preexec, or False."""
    _netrc_text("machine 127.0.0.1 login alice password %s\n" % SECRET)(ctx, path)
    return unreadable(ctx, path)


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
