"""Cases of scale: pages of many pictures, limits on open files, a picture that always fails
among many that do not."""


from harness import (EMPTY, case, check, equal, files, gave_one_up, kona, lines_match, page,
                     picture_bytes, rec, walk)
from fixtures import _nofile
from testsite import Response


def _pictures(site, count, size, prefix="p"):
    served = {}
    for i in range(count):
        name = "%s%05d.jpg" % (prefix, i)
        served[name] = picture_bytes(name, size)
        site.route("/img/" + name, Response(body=served[name]))
    return served


@case("scale/100 pictures under a limit of 256 open files")
def scale_100_pictures(ctx):
    site, pics = ctx.site(), ctx.site()
    served = _pictures(pics, 100, 30000)
    site.route(kona(1), page(*[rec(pics.url("/img/" + n)) for n in served]))
    site.route(kona(2), EMPTY)
    r = ctx.run([], site=site, preexec=_nofile(256))
    equal(r.rc, 0, "exit status")
    equal(r.errtext, "", "stderr")
    equal(walk(r), [(1, 200, sorted(served)), (2, 200, [])], "stdout")
    equal(files(ctx.dl()), served, "download directory")
    ctx.note("picture connections: %d for 100 pictures" % pics.connections)


@case("scale/100 pictures with one always cut: 99 stored, one given up", slow=True)
def scale_one_always_cut(ctx):
    site, pics = ctx.site(), ctx.site()
    served = _pictures(pics, 99, 30000)
    bad = picture_bytes("cut.jpg", 30000)
    pics.route("/img/cut.jpg", Response(body=bad, cut=10000))
    urls = [pics.url("/img/" + n) for n in served]
    urls.insert(50, pics.url("/img/cut.jpg"))
    site.route(kona(1), page(*[rec(u) for u in urls]))
    site.route(kona(2), EMPTY)
    r = ctx.run([], site=site)
    equal(r.rc, 1, "exit status")
    equal(walk(r), [(1, 200, sorted(served)), (2, 200, [])], "stdout: the walk goes on")
    lines = r.said
    lines_match(lines[1:], gave_one_up("")[1:], "stderr after the give-up line")
    check(lines[0].startswith('giving up on "%s": ' % pics.url("/img/cut.jpg")) and
          lines[0].endswith(" after 5 attempts"), "give-up line %r", lines[0])
    equal(files(ctx.dl()), served, "download directory")
    equal(len(pics.seen("/img/cut.jpg")), 5, "attempts of the cut picture")


@case("scale/a page of 20,000 records under a limit of 1024 open files", slow=True)
def scale_20000_records(ctx):
    if ctx.plain_build_only():
        return
    site = ctx.site()
    pics = ctx.site()
    served = {}
    body = b"".join(b"%05d" % i for i in range(200))  # small pictures, alike but for a header
    for i in range(20000):
        name = "s%05d.jpg" % i
        served[name] = b"%05d" % i + body
        pics.route("/img/" + name, Response(body=served[name]))
    site.route(kona(1), page(*[rec(pics.url("/img/" + n)) for n in served]))
    site.route(kona(2), EMPTY)
    r = ctx.run([], site=site, preexec=_nofile(1024), timeout=110)
    equal(r.rc, 0, "exit status")
    equal(r.errtext, "", "stderr")
    blocks = walk(r)
    equal([b[:2] for b in blocks], [(1, 200), (2, 200)], "pages")
    equal(len(blocks[0][2]), 20000, "pictures announced")
    got = files(ctx.dl())
    equal(len(got), 20000, "pictures stored")
    check(got == served, "a stored picture differs from the served one")
    ctx.note("20,000 pictures in %.1f s over %d connections" % (r.elapsed, pics.connections))


@case("scale/20 pictures over plain http, each answered after 2 s, are all in flight at once")
def scale_plain_http_at_once(ctx):
    site, pics = ctx.site(), ctx.site(tls=False)
    served = {}
    for i in range(20):
        name = "h%02d.jpg" % i
        served[name] = picture_bytes(name, 30000)
        pics.route("/img/" + name, Response(body=served[name], delay=2))
    site.route(kona(1), page(*[rec(pics.url("/img/" + n)) for n in served]))
    site.route(kona(2), EMPTY)
    r = ctx.run([], site=site)
    equal(r.rc, 0, "exit status")
    equal(walk(r), [(1, 200, sorted(served)), (2, 200, [])], "stdout")
    equal(files(ctx.dl()), served, "download directory")
    when = sorted(q.when for q in pics.seen())
    equal(len(when), len(served), "picture requests")
    ctx.note("the 20 requests arrived within %.2f s" % (when[-1] - when[0]))
    # one answer's delay would pass before the last request if any waited for another's answer
    check(when[-1] - when[0] < 1.5, "the requests arrived over %.2f s: some waited for an "
          "answer", when[-1] - when[0])
