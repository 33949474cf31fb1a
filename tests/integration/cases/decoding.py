"""Cases of listing pages that do not decode, or decode in spite of hostile JSON:
values of the wrong type, deep nesting, huge numbers, invalid UTF-8, and the limits on records
and depth."""

import json
import re
import resource
from typing import Callable, NamedTuple, Optional

from harness import EMPTY, check, equal, files, kona, page, picture_bytes, rec, table, walk
from fixtures import Disk, serve
from testsite import Response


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
