"""Cases of the walk: the pages asked for in turn up to the empty page on each site, the
listing address each option and tag gives, and the download directory picked."""

import hashlib
import json
import os
import re
import urllib.parse
from typing import Callable, NamedTuple, Optional

from harness import (EMPTY, FATAL, UMASK, case, check, danb, ended_after_last_request, equal, files,
                     gaps, kona, page, rec, table, walk)
from fixtures import serve


def name_of(url):
    return urllib.parse.unquote(url.rsplit("/", 1)[-1])


def rewrite(fixture, old, new):
    records = json.loads(fixture)
    for r in records:
        if r.get("file_url"):
            r["file_url"] = r["file_url"].replace(old, new)
    return records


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
    # Danbooru lists a query's posts newest first; the walk by id holds to that.
    records.sort(key=lambda x: x["id"], reverse=True)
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
    # The posts before the second-lowest id: the lowest alone, which tells the end.
    check_end = "b%d" % records[-2]["id"]
    site.route(danb(check_end, "cat", True), page(records[-1]))
    other = ctx.site()
    r = ctx.run(["-site", "danbooru", "-safe", "-tags", "cat"], origin=other.origin,
                danbooru=site.origin)
    equal(other.targets(), [], "requests to the konachan origin")
    equal(r.rc, 0, "exit status")
    equal(walk(r), [(1, 200, sorted(want)), (2, 200, []), (2, 200, [])], "stdout")
    equal(site.targets(), [danb(1, "cat", True), danb(before, "cat", True),
                           danb(check_end, "cat", True)], "listing requests")
    # A pause before the empty page and before its check; none after the latter.
    check(all(g >= 0.9 for g in gaps(site.requests)), "pause between pages: gaps %r",
          gaps(site.requests))
    check(ended_after_last_request(r, site) < 0.9, "a pause after the empty page (%.2f s)",
          ended_after_last_request(r, site))
    equal(files(ctx.dl("danbooru", "cat")), want, "download directory")
    equal(len(pics.requests), len(want), "picture requests (the record without file_url is skipped)")


class Board(NamedTuple):
    label: str
    ids: list                       # the posts, in the order the numbered pages list them
    older: str                      # what page=b<ID> answers: "older" (the posts below ID, as
                                    # danbooru), "from" (ID and below), "first" (page 1),
                                    # "number" (page ID) or "ignored" (every page is page 1)
    asked: list                     # the page parameters asked for, in turn
    pages: list                     # the number of each page line, in turn
    said: list = []                 # the lines on stderr, less their date
    extra: dict = {}                # more fields of some posts: {id: {key: value}}


def board_answer(ids, older, per_page, pictures, extra):
    """What a danbooru-like board of the posts IDS answers a listing request with: numbered
    pages of PER_PAGE, and page=b<ID> as OLDER says; post I's file is PICTURES/p/I.jpg, and
    EXTRA[I] its further fields, after its own."""
    def answer(req):
        value = urllib.parse.parse_qs(req.query).get("page", [""])[0]
        if older == "ignored":
            value = "1"
        elif value.startswith("b") and older == "number":
            value = value[1:]
        if value.startswith("b") and older in ("older", "from"):
            bound = int(value[1:])
            chosen = [i for i in ids if (i < bound if older == "older" else i <= bound)]
            chosen = chosen[:per_page]
        else:
            n = int(value) if value.isdigit() else 1
            chosen = ids[(n - 1) * per_page:n * per_page]
        return page(*[dict({"id": i, "file_url": pictures + "/p/%d.jpg" % i}, **extra.get(i, {}))
                      for i in chosen])
    return answer


def turned(page_no, bound=None):
    if bound is None:
        return ("page %d: the site did not answer with positive post ids in descending order; "
                "going on by page numbers" % page_no)
    return ("page %d: the site did not answer page=b%d with older posts; going on by page "
            "numbers" % (page_no, bound))


@table("danbooru by id", [
    # The posts before the second-lowest id of the last page, asked for once the posts before
    # its lowest come back empty, are that lowest post alone: the end.
    Board("a board that walks by id", list(range(9, 0, -1)), "older",
          ["1", "b7", "b4", "b1", "b2"], [1, 2, 3, 4, 4]),
    Board("page=b<ID> read as page 1", list(range(9, 0, -1)), "first",
          ["1", "b7", "2", "3", "4"], [1, 2, 2, 3, 4], said=[turned(2, 7)]),
    Board("page=b<ID> includes ID", list(range(9, 0, -1)), "from",
          ["1", "b7", "2", "3", "4"], [1, 2, 2, 3, 4], said=[turned(2, 7)]),
    Board("page=b<ID> read as page ID", list(range(9, 0, -1)), "number",
          ["1", "b7", "b8", "2", "3", "4"], [1, 2, 2, 2, 3, 4], said=[turned(2, 7)]),
    Board("ids out of order on page 1", [9, 2, 8, 7, 6, 5, 4, 3, 1], "older",
          ["1", "2", "3", "4"], [1, 2, 3, 4], said=[turned(1)]),
    Board("an id 0 on page 1", [9, 8, 0, 7, 6, 5, 4, 3, 2], "older",
          ["1", "2", "3", "4"], [1, 2, 3, 4], said=[turned(1)]),
    Board("a stray low id last on page 1", [9, 8, 1, 7, 6, 5, 4, 3, 2], "older",
          ["1", "b1", "b8", "2", "3", "4"], [1, 2, 2, 2, 3, 4], said=[turned(2, 1)]),
    # Keys match in any letter case and the later one wins: post 70 reads as post 3.
    Board("an extra ID key last on page 1", [90, 80, 70, 60, 50, 40, 30], "older",
          ["1", "b3", "b80", "2", "3", "4"], [1, 2, 2, 2, 3, 4], said=[turned(2, 3)],
          extra={70: {"ID": 3}}),
    Board("a board that ignores the page", [9, 8, 7], "ignored", ["1", "b7", "2"], [1, 2, 2],
          said=[turned(2, 7), "page 2: the site answered with the posts of page 1 again; "
                              "the walk ends here"]),
])
def danbooru_by_id(ctx, row):
    """Every post is stored once and the walk ends, whether the board walks by id or not."""
    site, pics = ctx.site(), ctx.site()
    want = {}
    for i in row.ids:
        want["%d.jpg" % i] = serve(pics, "/p/%d.jpg" % i)[1]
    site.otherwise(board_answer(row.ids, row.older, 3, pics.origin, row.extra))
    r = ctx.run(["-site", "danbooru", "-tags", "cat"], danbooru=site.origin, origin=pics.origin,
                timeout=30)
    equal(r.rc, 0, "exit status")
    equal(site.targets(), [danb(p, "cat") for p in row.asked], "listing requests")
    equal([p for p, _, _ in walk(r)], row.pages, "page lines")
    equal(files(ctx.dl("danbooru", "cat")), want, "download directory")
    equal(len(pics.requests), len(want), "picture requests: each once")
    equal(r.said, row.said, "stderr")
    check(all(g >= 0.9 for g in gaps(site.requests)), "a pause before each listing request: "
          "gaps %r", gaps(site.requests))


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
