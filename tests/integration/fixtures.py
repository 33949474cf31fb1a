"""What several case files share, beside harness.py (the registry, the per-case context
and the checks): Disk, the run's view of what it may touch; Trap, a local file that must not be
read; pictures served and listed; bodies coded for transfer; the files a process holds unnamed.

Cases that run through Disk check what the user sees and what is on disk: every picture under
its final name equals the served bytes, no temporary file is left, nothing outside the download
directory changes, no local file is read, and no run outlasts its time limits. After a fault
that ends the run, a rerun against a mended server stores every picture whole."""

import ctypes
import gzip
import hashlib
import os
import resource
import stat
import subprocess
import sys
import threading
import zlib
from typing import NamedTuple, Optional

from harness import EMPTY, check, equal, files, kona, lines_match, page, picture_bytes, rec, walk
from testsite import Response


RA0 = {"Retry-After": "0"}


def serve(site, path, name=None, **kw):
    """Serves picture bytes at PATH; returns (url, bytes)."""
    data = picture_bytes(name or path)
    site.route(path, Response(body=data, **kw))
    return site.url(path), data


class Disk:
    """The download directory, and everything else of the case's temp dir (HOME, the working
    directory, a sentinel directory `outside`) as it was before a run."""

    def __init__(self, ctx, directory=None):
        self.ctx = ctx
        self.dir = os.path.normpath(directory or ctx.dl())
        self.outside = os.path.join(ctx.tmp, "outside")
        os.makedirs(os.path.join(self.outside, "sub"), exist_ok=True)
        with open(os.path.join(self.outside, "keep.jpg"), "wb") as f:
            f.write(b"outside the download directory")
        self.before = None

    def _skipped(self, path):
        # the download directory, what is in it, and the parents the program creates
        return path == self.dir or path.startswith(self.dir + os.sep) or \
            self.dir.startswith(path + os.sep)

    def snapshot(self):
        out = {}
        for root, dirs, names in os.walk(self.ctx.tmp):
            for n in dirs + names:
                p = os.path.normpath(os.path.join(root, n))
                if self._skipped(p):
                    continue
                st = os.lstat(p)
                if stat.S_ISLNK(st.st_mode):
                    out[p] = "link->" + os.readlink(p)
                elif stat.S_ISREG(st.st_mode):
                    with open(p, "rb") as f:
                        out[p] = f.read()
                else:
                    out[p] = stat.filemode(st.st_mode)
            dirs[:] = [d for d in dirs if not self._skipped(os.path.join(root, d))
                       or self.dir.startswith(os.path.normpath(os.path.join(root, d)) + os.sep)]
        return out

    def arm(self):
        self.before = self.snapshot()

    def check(self, want, what="download directory"):
        """The download directory holds exactly WANT ({name: bytes}); nothing else changed."""
        equal(files(self.dir) or {}, want, what)
        after = self.snapshot()
        changed = sorted(set(after) ^ set(self.before)) + \
            sorted(p for p in after if p in self.before and after[p] != self.before[p])
        equal(changed, [], "entries changed outside the download directory")

    def check_subset(self, served):
        """Each entry of the download directory is one of SERVED, whole; returns the names."""
        got = files(self.dir) or {}
        for n, data in got.items():
            check(n in served, "unexpected entry %r in the download directory", n)
            check(data == served[n], "%s is not the served picture (%d bytes, want %d)", n,
                  len(data) if isinstance(data, bytes) else -1, len(served[n]))
        self.check(got)
        return set(got)

    # A case makes its runs through these, so that each run is measured against the disk as
    # it was just before it.
    def run(self, args=(), rc=0, stdout=None, stderr=None, want=None, of=None, **runargs):
        """Arms, runs the program to its end (ctx.run with ARGS and RUNARGS) and checks the run
        as expect() does; returns the result."""
        self.arm()
        r = self.ctx.run(list(args), **runargs)
        self.expect(r, rc, stdout, stderr, want, of)
        return r

    def start(self, args=(), **runargs):
        """Arms and starts the program (ctx.start); end it with finish()."""
        self.arm()
        return self.ctx.start(list(args), **runargs)

    def finish(self, p, timeout=60, **expected):
        """Waits for P's end (ctx.finish) and checks the run as expect() does; returns the
        result."""
        r = self.ctx.finish(p, timeout=timeout)
        self.expect(r, **expected)
        return r

    def expect(self, r, rc=0, stdout=None, stderr=None, want=None, of=None):
        """Checks, in this order, the run R's exit status RC (None: not checked), its walk on
        stdout STDOUT, its stderr STDERR (the text; or, as a list, the lines without their
        dates, each a line or a pattern it matches) and that the download directory holds
        exactly WANT with nothing else changed;
        the last three only when given. OF names the run in the messages ("the rerun")."""
        of_run = " of " + of if of else ""
        if rc is not None:
            equal(r.rc, rc, "exit status" + of_run)
        if stdout is not None:
            equal(walk(r), stdout, "stdout" + of_run)
        if isinstance(stderr, list):
            lines_match(r.said, stderr, "stderr" + of_run)
        elif stderr is not None:
            equal(r.errtext, stderr, "stderr" + of_run)
        if want is not None:
            self.check(want, "download directory" + (" after " + of if of else ""))


class Trap:
    """A FIFO standing where a local file would be read. Opening it for reading releases a
    writer thread blocked in open(2): that is how a read is seen."""

    def __init__(self, path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        os.mkfifo(path)
        self.path = path
        self._opened = threading.Event()
        threading.Thread(target=self._wait, daemon=True).start()

    def _wait(self):
        try:
            fd = os.open(self.path, os.O_WRONLY)
        except OSError:
            return
        self._opened.set()
        try:
            os.write(fd, b"root:x:0:0:local secret\n")
        except OSError:
            pass
        os.close(fd)

    def was_read(self):
        """Whether anything opened the FIFO so far; releases the writer either way."""
        hit = self._opened.wait(0.5)
        if not hit:
            fd = os.open(self.path, os.O_RDONLY | os.O_NONBLOCK)
            self._opened.wait(5)
            os.close(fd)
        return hit


def nothing_local(r, trap=None):
    """No local file reached the output, and the trap was not opened."""
    for stream, data in (("stdout", r.out), ("stderr", r.err)):
        check(b"root:x:0:0" not in data, "local file contents on %s", stream)
    if trap is not None:
        check(not trap.was_read(), "the local file %s was opened", trap.path)


def listing(site, *urls):
    site.route(kona(1), page(*[rec(u) for u in urls]))
    site.route(kona(2), EMPTY)


def rerun_whole(disk, site, want):
    """After the fault is mended: the whole walk, every picture stored whole."""
    r = disk.run(site=site, of="the rerun")
    equal(walk(r)[-1], (2, 200, []), "last page of the rerun")
    disk.check(want, "download directory after the rerun")


def stored_quietly(ctx, site, want):
    """One run that stores WANT ({name: bytes}) from page 1, with nothing on stderr."""
    Disk(ctx).run(site=site, stdout=[(1, 200, sorted(want)), (2, 200, [])], stderr="", want=want)


BIG = 200000
CHUNKED = (("Transfer-Encoding", "chunked"),)


def _chunk(data):
    return b"%x\r\n%s\r\n" % (len(data), data)


def _gz(data):
    return gzip.compress(data, mtime=0)


def _deflate(data):
    return zlib.compress(data)


class Outcome(NamedTuple):
    """What becomes of a picture: made by the functions below, never by hand."""
    kind: str                       # "stored", "skipped", "given up"
    name: Optional[str] = None      # stored: the file's name
    printed: Optional[str] = None   # stored: the name on stdout
    attempts: Optional[int] = None  # given up: requests made for it
    cause: Optional[str] = None     # given up: the words after the address

    @classmethod
    def stored(cls, name=None, printed=None):
        """Stored as NAME, shown on stdout as PRINTED (by default NAME)."""
        return cls("stored", name=name, printed=printed or name)

    @classmethod
    def skipped(cls):
        """Neither fetched nor shown; the walk goes on."""
        return cls("skipped")

    @classmethod
    def given_up(cls, attempts=None, cause=None):
        """Given up with one line, the walk goes on and the run ends with 1. Without CAUSE,
        the line names the last status and the attempts."""
        return cls("given up", attempts=attempts, cause=cause)


def _loc(where):
    return Response(302, b"", {"Location": where})


def unnamed_files(pid, directory):
    """The descriptors of process PID open on files in DIRECTORY that have no name there, as
    paths that open the files."""
    out = []
    fds = "/proc/%d/fd" % pid
    for fd in os.listdir(fds) if os.path.isdir(fds) else []:
        try:
            target = os.readlink(os.path.join(fds, fd))
        except OSError:
            continue
        if target.startswith(directory + "/") and target.endswith(" (deleted)"):
            out.append(os.path.join(fds, fd))
    return out


def _md5(data):
    return hashlib.md5(data).hexdigest()


def _nofile(limit):
    def preexec():
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
    return preexec


_LIBC = ctypes.CDLL(None, use_errno=True)  # loaded here: a child between fork and exec only calls


def _without_file_override():
    """In the child: drops the capabilities by which root reads any file from the bounding
    set, so that the program runs without them."""
    for cap in (1, 2):  # CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH
        if _LIBC.prctl(24, cap, 0, 0, 0) != 0:  # PR_CAPBSET_DROP
            raise OSError(ctypes.get_errno(), "dropping a capability")


def unreadable(ctx, path):
    """Gives the file at PATH mode 000; as root, the run goes without the capabilities that
    pass over permissions. Returns the run's preexec (None when it needs none), or False (with
    a note) when no run can be kept from reading the file."""
    os.chmod(path, 0)
    preexec = _without_file_override if os.geteuid() == 0 else None
    try:
        probe = subprocess.run([sys.executable, "-c", "open(%r)" % path], preexec_fn=preexec,
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        denied = probe.returncode != 0 and b"PermissionError" in probe.stderr
    except subprocess.SubprocessError:  # the capabilities could not be dropped
        denied = False
    if not denied:
        ctx.note("skipped: running as root, and a file of mode 000 cannot be made unreadable")
        return False
    return preexec
