"""Cases of local files: addresses that name a local file or no host, symbolic
links in the download directory, a directory that cannot be made, a file-size limit and a full
file system."""

import os
import re
import resource
import subprocess
from typing import Callable, NamedTuple, Optional

from harness import (EMPTY, case, check, equal, fatal, files, gave_one_up, kona, page,
                     picture_bytes, rec, table)
from fixtures import Disk, Trap, _md5, listing, nothing_local
from testsite import Response


class LocalAddress(NamedTuple):
    label: str
    address: Callable               # the file_url (given the path of a local file, the site)
    cause: str                      # the give-up line's cause


@table("fault address", [
    LocalAddress("file:///etc/passwd", lambda t, s: "file:///etc/passwd",
                 'unsupported protocol scheme "file"'),
    LocalAddress("file URL of a local file", lambda t, s: "file://" + t,
                 'unsupported protocol scheme "file"'),
    LocalAddress("FILE in capitals", lambda t, s: "FILE://" + t,
                 'unsupported protocol scheme "file"'),
    LocalAddress("absolute path", lambda t, s: t, 'unsupported protocol scheme ""'),
    LocalAddress("relative path", lambda t, s: "local/secret.jpg",
                 'unsupported protocol scheme ""'),
    LocalAddress("http without a host", lambda t, s: "http:" + t, "No host part in the URL"),
    LocalAddress("https with an empty host", lambda t, s: "https:///local/secret.jpg",
                 "No host part in the URL"),
    LocalAddress("host and port without a scheme", lambda t, s: "127.0.0.1:%d/img/p.jpg" % s.port,
                 'unsupported protocol scheme ""'),
    LocalAddress("localhost:port reads as a scheme", lambda t, s: "localhost:%d/img/p.jpg" % s.port,
                 'unsupported protocol scheme "localhost"'),
])
def fault_address(ctx, row):
    """An address that names a local file, or no host, is given up unasked."""
    site = ctx.site()
    trap = Trap(os.path.join(ctx.tmp, "local", "secret.jpg"))
    site.route("/img/p.jpg", Response(body=picture_bytes("p")))
    address = row.address(trap.path, site)
    listing(site, address)
    r = Disk(ctx).run(site=site, rc=1, want={}, stderr=gave_one_up(
        'giving up on "%s": %s' % (address, row.cause)))
    nothing_local(r, trap)
    equal(site.targets(), [kona(1), kona(2)], "requests")


class Symlink(NamedTuple):
    label: str
    link: Callable                  # where p.jpg points (given the sentinel dir outside)
    present: bool                   # the name counts as present: not fetched, left alone


@table("fault symlink", [
    Symlink("to a directory outside", lambda o: o, present=True),
    Symlink("to a subdirectory outside, relative", lambda o: "../../../outside/sub", present=True),
    Symlink("to a file outside", lambda o: os.path.join(o, "keep.jpg"), present=True),
    Symlink("dangling, into a directory outside", lambda o: os.path.join(o, "new.jpg"),
            present=False),
    Symlink("dangling, into a missing directory", lambda o: os.path.join(o, "none", "new.jpg"),
            present=False),
    Symlink("to itself", lambda o: "p.jpg", present=False),
])
def fault_symlink(ctx, row):
    present = row.present
    site = ctx.site()
    disk = Disk(ctx)
    os.makedirs(disk.dir)
    link = row.link(disk.outside)
    os.symlink(link, os.path.join(disk.dir, "p.jpg"))
    data = picture_bytes("p.jpg")
    site.route("/img/p.jpg", Response(body=data))
    listing(site, site.url("/img/p.jpg"))
    disk.run(site=site, stdout=[(1, 200, [] if present else ["p.jpg"]), (2, 200, [])],
             want={"p.jpg": "link->" + link} if present else {"p.jpg": data})
    equal(len(site.seen(path="/img/p.jpg")), 0 if present else 1, "picture requests")


def _fsize(limit):
    def preexec():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return preexec


class Local(NamedTuple):
    label: str
    words: list                     # key words of the fatal line; {dir}: the -dir given
    dir_option: Optional[str] = None  # -dir, relative to the case's temp dir; None: no -dir
    blocker: bool = False           # a file "blocker" in the case's temp dir stands in the way:
                                    # the run ends at start-up, with that one line
    preexec: Optional[Callable] = None  # runs in the child before the program


@table("fault local", [
    Local("the directory's parent is a file", ["creating {dir}: Not a directory"],
          dir_option="blocker/pics", blocker=True),
    Local("the directory is a file", ["creating {dir}: Not a directory"],
          dir_option="blocker", blocker=True),
    Local("file-size limit reached mid-write", ["write", "File too large"],
          preexec=_fsize(150000)),
])
def fault_local(ctx, row):
    where, blocker = row.dir_option, row.blocker
    site = ctx.site()
    args = ["-dir", where] if where else []
    disk = Disk(ctx, os.path.join(ctx.tmp, where) if where else None)
    if blocker:
        with open(os.path.join(ctx.tmp, "blocker"), "wb") as f:
            f.write(b"in the way")
    served = {"small.jpg": picture_bytes("small.jpg", 10000),
              "big.jpg": picture_bytes("big.jpg", 1000000)}
    for n, data in served.items():
        site.route("/img/" + n, Response(body=data))
    listing(site, *[site.url("/img/" + n) for n in served])
    r = disk.run(args, site=site, preexec=row.preexec, rc=None)
    fatal(r, *[n.format(dir=args[1] if args else "") for n in row.words])
    check("big.jpg" not in disk.check_subset(served), "the big picture was stored")
    if blocker:
        equal(r.said, [row.words[0].format(dir=where)], "stderr: one line")
        equal(r.out, b"", "stdout")
        equal(site.requests, [], "requests")
        os.unlink(os.path.join(ctx.tmp, "blocker"))
    disk.run(args, site=site, want=served, of="the rerun")


def _amount(n):
    """N bytes as the program writes an amount: "700 B", "41.2 MiB"."""
    units = ["B", "KiB", "MiB", "GiB", "TiB"]
    unit, value = 0, float(n)
    while value >= 1024 and unit < 4:
        value /= 1024
        unit += 1
    return "%.0f %s" % (value, units[0]) if unit == 0 else "%.1f %s" % (value, units[unit])


class FullDisk(NamedTuple):
    label: str
    earlier: bool                   # partial files that earlier runs left fill the disk


@table("fault local/a full file system: the fatal line says what this run's partial files hold", [
    FullDisk("beside the partial files of earlier runs: no command", earlier=True),
    FullDisk("only this run's: how to remove them", earlier=False),
])
def fault_full_disk(ctx, row):
    """A write finds no room on a small file system. The fatal line says what the partial files
    this run kept hold, and how to remove them only when `rm DIR/.*.part` would remove nothing
    else; once room is made, a rerun stores the picture."""
    if ctx.plain_build_only():  # mounting needs root, and the sanitizers add nothing here
        return
    if os.geteuid() != 0:
        ctx.note("skipped: mounting a small file system needs root")
        return
    small = os.path.join(ctx.tmp, "small")
    os.mkdir(small)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=0755", "tmpfs", small],
                   check=True)
    try:
        site = ctx.site()
        data = picture_bytes("big.jpg", 800000)
        site.route("/img/big.jpg", Response(body=data))
        records = [rec(site.url("/img/big.jpg"), md5=_md5(data))]
        if row.earlier:
            for name in ("old1.jpg", "old2.jpg"):  # two pictures cut short by earlier runs
                with open(os.path.join(small, ".%s.part" % name), "wb") as f:
                    f.write(picture_bytes(name, 300000))
        else:
            for name in ("cut1.jpg", "cut2.jpg"):  # this run's, cut off mid-body by the error
                cut = picture_bytes(name, 400000)
                site.route("/img/" + name, Response(body=cut, stall=(200000, 30)))
                records.append(rec(site.url("/img/" + name), md5=_md5(cut)))
        site.route(kona(1), page(*records))
        site.route(kona(2), EMPTY)
        disk = Disk(ctx, small)
        r = disk.run(["-dir", small], site=site, rc=1)
        hits = fatal(r, "No space left on device")
        kept = {n: d for n, d in files(small).items() if n.endswith(".part")}
        if row.earlier:
            equal(sorted(kept), [".big.jpg.part", ".old1.jpg.part", ".old2.jpg.part"],
                  "partial files")
            equal(hits[-1], "write %s/.big.jpg.part: No space left on device (1 partial file "
                  "this run kept holds %s)" % (small, _amount(len(kept[".big.jpg.part"]))),
                  "the fatal line")
            ours = 1
            for name in ("old1.jpg", "old2.jpg"):
                os.unlink(os.path.join(small, ".%s.part" % name))
        else:
            ours = len(kept)
            check(ours >= 2, "partial files kept: %r", sorted(kept))
            m = re.fullmatch(r"write %s/\.\w+\.jpg\.part: No space left on device \((\d) partial "
                             r"files hold (.+): rm %s/\.\*\.part frees them\)"
                             % (re.escape(small), re.escape(small)), hits[-1])
            check(m, "the fatal line %r", hits[-1])
            equal((int(m.group(1)), m.group(2)),
                  (ours, _amount(sum(len(d) for d in kept.values()))), "what the line counts")
            subprocess.run("rm %s/.*.part" % small, shell=True, check=True)  # as the line says
            site.route(kona(1), page(records[0]))
        check(r.said[-1].endswith("; %d partial file%s kept for the next run"
                                  % (ours, "" if ours == 1 else "s")), "summary %r", r.said[-1])
        disk.run(["-dir", small], site=site, want={"big.jpg": data}, of="the rerun")
    finally:
        subprocess.run(["umount", "-l", small], check=False)
