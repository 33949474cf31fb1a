"""Cases of the MD5 a listing gives: checked on each attempt, the picture given up when
it never matches, not checked when it is no digest."""

from typing import Callable, NamedTuple

from harness import EMPTY, case, equal, gave_one_up, kona, page, picture_bytes, rec, table
from fixtures import Disk, _md5, rerun_whole, stored_quietly
from testsite import Response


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
             stderr=gave_one_up('giving up on "%s": md5 %s, expected %s after 5 attempts'
                                % (url, _md5(wrong), _md5(right))))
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
