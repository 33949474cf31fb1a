"""Cases of a page's pictures: which are fetched (entries already present, two
records with one name, -aspect), and the file names their addresses give."""

import json
import os
import re
from typing import NamedTuple, Optional

from harness import (EMPTY, case, check, equal, files, gave_one_up, kona, page, picture_bytes, rec,
                     table, walk)
from fixtures import Disk, Outcome, serve
from testsite import Response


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
        said = gave_one_up('giving up on "%s": %s' % (shown, outcome.cause))
    if outcome.kind == "stored":
        want[outcome.name] = bad
        printed.append(outcome.printed)
    disk.expect(r, rc=1 if said else 0, stdout=[(1, 200, sorted(printed)), (2, 200, [])],
                stderr=said, want=want)
    equal(len(site.seen()) - 2, len(want), "picture requests")  # less the two pages
