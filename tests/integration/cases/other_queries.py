"""Cases of a picture stored under another query of the same site: copied from there, with no
request, into a file of its own; or, when the file there does not count, fetched as ever, the
file there left as it was. The summary counts the copies."""

import contextlib
import os
import re
import stat
import subprocess
from typing import Callable, NamedTuple, Optional

from harness import EMPTY, case, check, danb, equal, fatal, kona, page, picture_bytes, rec, table
from fixtures import _md5, unreadable
from cases.terminal import _on_terminal
from cases.scale import _refusing_threads
from testsite import Response

NAME = "p.jpg"


def _status(path):
    """What a run must leave as it was of the file at PATH: the MD5 of its bytes, its mode,
    links, inode and times. Read without changing its access time."""
    st = os.lstat(path)
    digest = ""
    if stat.S_ISREG(st.st_mode):
        fd = os.open(path, os.O_RDONLY | os.O_NOATIME)
        with os.fdopen(fd, "rb") as f:
            digest = _md5(f.read())
    return (digest, stat.filemode(st.st_mode), st.st_nlink, st.st_ino, st.st_atime_ns,
            st.st_mtime_ns)


class Copy(NamedTuple):
    label: str
    source: str                     # where the candidate is, under HOME/pictures
    copied: bool
    site: str = "konachan"
    dir: Optional[str] = None       # -dir under the case's temp dir; None: the default one
    tags: str = "clouds"
    bytes: str = "right"            # the candidate's: "right", "other" (same size), "short"
    md5: bool = True                # the record gives the MD5
    make: Optional[Callable] = None  # changes the candidate (or its place); may return a preexec


def _link_to_right(ctx, path):
    """The candidate's place holds a symbolic link to a file of the right bytes elsewhere."""
    target = os.path.join(ctx.tmp, "elsewhere", NAME)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    os.rename(path, target)
    os.symlink(target, path)


def _directory_link(ctx, path):
    """The candidate's directory is a symbolic link, in the site's directory, to one outside."""
    directory = os.path.dirname(path)
    outside = os.path.join(ctx.tmp, "linked")
    os.rename(directory, outside)
    os.symlink(outside, directory)


@table("other queries", [
    Copy("copied from a sibling query directory", source="konachan/blue_sky", copied=True),
    Copy("copied from the site's own directory", source="konachan", copied=True),
    Copy("copied into the site's own directory from a query directory",
         source="konachan/blue_sky", copied=True, dir="home/pictures/konachan"),
    Copy("copied on danbooru", source="danbooru/blue_sky", copied=True, site="danbooru"),
    Copy("copied with -dir naming a query directory, spelt otherwise",
         source="konachan/blue_sky", copied=True, dir="home/pictures/../pictures/konachan/./mine/"),
    Copy("not copied: other bytes", source="konachan/blue_sky", copied=False, bytes="other"),
    Copy("not copied: another file_size", source="konachan/blue_sky", copied=False,
         bytes="short"),
    Copy("not copied: a record without an MD5", source="konachan/blue_sky", copied=False,
         md5=False),
    Copy("not copied: a symbolic link to the right bytes", source="konachan/blue_sky",
         copied=False, make=_link_to_right),
    Copy("not copied: a directory that is a symbolic link", source="konachan/blue_sky",
         copied=False, make=_directory_link),
    Copy("not copied: a .NAME.part", source="konachan/blue_sky", copied=False,
         make=lambda ctx, path: os.rename(path, os.path.join(os.path.dirname(path),
                                                             "." + NAME + ".part"))),
    Copy("not copied: a file two levels down", source="konachan/blue_sky/more", copied=False),
    Copy("not copied: another site's directory", source="danbooru/blue_sky", copied=False),
    Copy("not copied: a -dir outside the site's directory", source="konachan/blue_sky",
         copied=False, dir="wallpapers"),
    Copy("not copied: the default directory of tags with a /, two levels down",
         source="konachan/blue_sky", copied=False, tags="fate/stay_night"),
    Copy("not copied: an unreadable file", source="konachan/blue_sky", copied=False,
         make=unreadable),
])
def other_queries(ctx, row):
    site = ctx.site()
    right = picture_bytes(NAME, 50000)
    candidate = {"right": right, "other": picture_bytes("other", 50000),
                 "short": right[:-1]}[row.bytes]
    source = os.path.join(ctx.home, "pictures", row.source, NAME)
    os.makedirs(os.path.dirname(source), exist_ok=True)
    with open(source, "wb") as f:
        f.write(candidate)
    os.utime(source, ns=(1_000_000_000_000_000_000, 1_000_000_000_000_000_000))
    preexec = row.make(ctx, source) if row.make else None
    if preexec is False:
        return
    watched = [p for p in (source, os.path.join(os.path.dirname(source), "." + NAME + ".part"),
                           os.path.join(ctx.tmp, "elsewhere", NAME)) if os.path.lexists(p)]
    before = {p: _status(p) for p in watched}

    site.route("/img/" + NAME, Response(body=right))
    record = rec(site.url("/img/" + NAME), file_size=len(right),
                 **({"md5": _md5(right)} if row.md5 else {}))
    if row.site == "danbooru":
        site.route(danb(1, row.tags), page(record))
        site.route(danb("b1", row.tags), EMPTY)
    else:
        site.route(kona(1, row.tags), page(record))
        site.route(kona(2, row.tags), EMPTY)
    args = ["-site", row.site, "-tags", row.tags]
    target = ctx.dl(row.site, row.tags)
    if row.dir is not None:
        target = os.path.join(ctx.tmp, row.dir)
        args += ["-dir", target]
    r = ctx.run(args, site=site, preexec=preexec)
    equal(r.rc, 0, "exit status")
    equal(r.errtext, "", "stderr")
    equal([ln for ln in r.lines if ln.startswith("Downloading: ")], ["Downloading: " + NAME],
          "the announcement")
    equal(len(site.seen(path="/img/" + NAME)), 0 if row.copied else 1, "requests for the picture")
    stored = os.path.join(target, NAME)
    with open(stored, "rb") as f:
        equal(f.read() == right, True, "the stored picture is the right one")
    st = os.lstat(stored)
    check(stat.S_ISREG(st.st_mode), "the picture is not a regular file")
    equal(st.st_nlink, 1, "links of the stored picture")
    check(all(st.st_ino != b[3] for b in before.values()), "the picture shares the source's inode")
    equal({p: _status(p) for p in watched}, before, "the source, after the run")
    left = sorted(n for n in os.listdir(target)
                  if n != NAME and not os.path.isdir(os.path.join(target, n)))
    equal(left, [], "other files of the download directory")


@case("other queries/the summary counts the copies")
def summary_counts_copies(ctx):
    site = ctx.site()
    records = []
    for i in range(3):
        name = "s%d.jpg" % i
        data = picture_bytes(name, 30000)
        site.route("/img/" + name, Response(body=data))
        records.append(rec(site.url("/img/" + name), md5=_md5(data), file_size=len(data)))
        if i < 2:
            os.makedirs(ctx.dl("konachan", "blue_sky"), exist_ok=True)
            with open(os.path.join(ctx.dl("konachan", "blue_sky"), name), "wb") as f:
                f.write(data)
    site.route(kona(1, "clouds"), page(*records))
    site.route(kona(2, "clouds"), EMPTY)
    rc, out, tty = _on_terminal(ctx, ["-tags", "clouds"], site, "xterm")
    equal(rc, 0, "exit status")
    equal(len(site.seen(path="/img/s2.jpg")), 1, "requests for the picture no query holds")
    equal(len(site.seen(path="/img/s0.jpg")) + len(site.seen(path="/img/s1.jpg")), 0,
          "requests for the pictures another query holds")
    text = tty.decode("utf-8", "replace").replace("\r\x1b[K", "\n")
    summary = [ln for ln in text.splitlines() if ln.startswith("tagcrawl: ")]
    equal(len(summary), 1, "summary lines")
    check(re.match(r"tagcrawl: 2 pages walked, 3 pictures stored \(2 copied from other queries\), "
                   r"none present, none given up, ", summary[0]), "summary %r", summary[0])


def _stored_elsewhere(ctx, tags, size):
    """A site that lists the one picture NAME, of SIZE bytes, for TAGS, and the query
    blue_sky's directory that holds it; returns the site."""
    site = ctx.site()
    data = picture_bytes(NAME, size)
    source = os.path.join(ctx.dl("konachan", "blue_sky"), NAME)
    os.makedirs(os.path.dirname(source))
    with open(source, "wb") as f:
        f.write(data)
    site.route("/img/" + NAME, Response(body=data))
    site.route(kona(1, tags), page(rec(site.url("/img/" + NAME), md5=_md5(data),
                                       file_size=len(data))))
    site.route(kona(2, tags), EMPTY)
    return site


@contextlib.contextmanager
def _small_directory(ctx):
    """The query directory "small" of konachan, on a file system of 256 KiB mounted for the
    case: yields its path, or None (with a note) where it cannot be had."""
    if ctx.plain_build_only():  # mounting needs root, and the sanitizers add nothing here
        yield None
        return
    if os.geteuid() != 0:
        ctx.note("skipped: mounting a small file system needs root")
        yield None
        return
    small = ctx.dl("konachan", "small")
    os.makedirs(small)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k,mode=0755", "tmpfs", small],
                   check=True)
    try:
        yield small
    finally:
        subprocess.run(["umount", "-l", small], check=False)


@case("other queries/a copy that finds no room ends the run as a fetched picture does")
def copy_without_room(ctx):
    with _small_directory(ctx) as small:
        if small is None:
            return
        site = _stored_elsewhere(ctx, "small", 600000)
        r = ctx.run(["-tags", "small"], site=site)
        fatal(r, "write %s/%s: No space left on device" % (small, NAME))
        equal(len(site.seen(path="/img/" + NAME)), 0, "requests for the picture")
        equal(os.listdir(small), [], "the download directory")


@case("other queries/a larger file of other bytes, with no file_size to tell, is not copied")
def other_bytes_without_size(ctx):
    with _small_directory(ctx) as small:
        if small is None:
            return
        site = ctx.site()
        data = picture_bytes(NAME, 30000)
        source = os.path.join(ctx.dl("konachan", "blue_sky"), NAME)
        os.makedirs(os.path.dirname(source))
        with open(source, "wb") as f:
            f.write(picture_bytes("other", 600000))  # more than the download directory holds
        before = _status(source)
        site.route("/img/" + NAME, Response(body=data))
        site.route(kona(1, "small"), page(rec(site.url("/img/" + NAME), md5=_md5(data))))
        site.route(kona(2, "small"), EMPTY)
        r = ctx.run(["-tags", "small"], site=site)
        equal(r.rc, 0, "exit status")
        equal(r.errtext, "", "stderr")
        equal(len(site.seen(path="/img/" + NAME)), 1, "requests for the picture")
        with open(os.path.join(small, NAME), "rb") as f:
            equal(f.read() == data, True, "the stored picture is the right one")
        equal(_status(source), before, "the candidate, after the run")


@case("other queries/a copy thread that cannot be started ends the run with the fatal line")
def copy_thread_refused(ctx):
    if ctx.plain_build_only():  # the sanitizers start threads of their own
        return
    shim = _refusing_threads(ctx)
    if shim is None:
        return
    site = _stored_elsewhere(ctx, "clouds", 30000)
    # The signal thread, the two event loops and the parser's of page 1 (which the page does
    # without) start; the copy thread is the fifth.
    r = ctx.run(["-tags", "clouds"], site=site,
                extra={"LD_PRELOAD": shim, "REFUSE_THREADS_FROM": "5"})
    equal(r.rc, 1, "exit status")
    equal(r.said, ["starting a thread: Resource temporarily unavailable"], "stderr")
    equal(len(site.seen(path="/img/" + NAME)), 0, "requests for the picture")
    equal(os.listdir(ctx.dl("konachan", "clouds")), [], "the download directory")
