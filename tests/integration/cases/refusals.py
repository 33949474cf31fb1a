"""Cases of refusals: listing pages and pictures answered with an error status are
asked for again after a pause, then given up or end the run."""

import email.utils
import os
import re
import time
from typing import Callable, NamedTuple, Optional

from harness import (EMPTY, case, check, danb, equal, fatal, files, gaps, gave_one_up, kona,
                     lines_match, page, picture_bytes, rec, table, walk)
from fixtures import Disk, Outcome, RA0, Trap, _loc, listing, nothing_local, rerun_whole, serve
from testsite import Response


class Refused(NamedTuple):
    label: str
    answers: Callable               # makes page 1's answers when the case runs
    statuses: list                  # the refusals shown before the page is served
    min_gaps: list                  # least pause (s) before each repeat of page 1


def _retry_after_date(seconds):
    """Retry-After as an HTTP date SECONDS from now, in whole seconds. It is taken when the case
    starts, before the program does: the margin over the least pause wanted must cover a slow
    start on a loaded machine as well as the second the date loses."""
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
            lambda: [Response(503, b"", _retry_after_date(4)), EMPTY], [503], [1.5]),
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
        said = gave_one_up('giving up on "%s": %s' % (url, cause))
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


CHALLENGE_PAGE = (b"<!DOCTYPE html><html><head><title>Just a moment...</title></head>"
                  b"<body>Enable JavaScript and cookies to continue</body></html>")
BROWSER_CHECK = "status 403: the site asks for a browser check (cf-mitigated: challenge)"


def _challenge():
    return Response(403, CHALLENGE_PAGE, {"cf-mitigated": "challenge",
                                          "Content-Type": "text/html; charset=UTF-8"})


class Challenged(NamedTuple):
    label: str
    listing: bool                   # the listing page is challenged, else a picture


@table("browser check", [Challenged("a listing page", True), Challenged("a picture", False)])
def browser_check(ctx, row):
    """The CDN in front of the site asks for a browser check: the reason says so, and never
    shows the check's page."""
    site = ctx.site()
    if row.listing:
        site.route(kona(1), _challenge())
        r = ctx.run([], site=site)
        equal(walk(r), [(1, 403, []), (1, 403, [])], "stdout")
        equal(r.said, ["page 1: attempt 1 of 8 failed: %s; again in 1 s" % BROWSER_CHECK,
                       "page 1 refused 2 times in a row, last with " + BROWSER_CHECK], "stderr")
        fatal(r)
    else:
        site.route("/img/c.jpg", _challenge())
        site.route(kona(1), page(rec(site.url("/img/c.jpg"))))
        site.route(kona(2), EMPTY)
        r = ctx.run([], site=site)
        equal(r.rc, 1, "exit status")
        lines_match(r.said, gave_one_up('giving up on "%s": %s after 2 attempts'
                                        % (site.url("/img/c.jpg"), BROWSER_CHECK)), "stderr")
    check(b"JavaScript" not in r.err and b"html" not in r.err, "the page reached stderr")
