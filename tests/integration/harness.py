"""Case registry, the per-case context and the checks the cases share.

The fixtures that several case files use besides these (Disk, Trap, served pictures, coded
bodies) are in fixtures.py beside this file, which would be too long with them."""

import hashlib
import json
import os
import re
import signal
import stat
import subprocess
import time
from typing import NamedTuple

import testsite

_CASES = {}  # module name -> [(name, function)], in the order the module registers them
SLOW = set()  # names of cases that wait out a long time limit: started first, on own threads


def _register(module, name, fn, slow):
    _CASES.setdefault(module, []).append((name, fn))
    if slow:
        SLOW.add(name)


def case(name, slow=False):
    """Registers the decorated function fn(ctx) as the case NAME of its module."""
    def register(fn):
        _register(fn.__module__, name, fn, slow)
        return fn
    return register


def table(prefix, rows):
    """Registers one case per row, named PREFIX[row.label]; the decorated function is called
    as fn(ctx, row). A row whose `slow` is true waits out a long time limit."""
    def register(fn):
        for row in rows:
            _register(fn.__module__, "%s[%s]" % (prefix, row.label),
                      lambda ctx, fn=fn, row=row: fn(ctx, row), getattr(row, "slow", False))
        return fn
    return register


def cases_of(module):
    """The cases MODULE registered with case() and table(), as (name, function) in its order."""
    return list(_CASES.get(module.__name__, []))


class Failure(AssertionError):
    pass


def check(cond, message, *args):
    if not cond:
        raise Failure(message % args if args else message)


def equal(got, want, what):
    if got != want:
        raise Failure("%s:\n  want %r\n  got  %r" % (what, want, got))


class Result:
    def __init__(self, argv, env, rc, out, err, elapsed):
        self.argv, self.env, self.rc = argv, env, rc
        self.out, self.err, self.elapsed = out, err, elapsed

    @property
    def lines(self):
        return self.out.decode("utf-8", "replace").splitlines()

    @property
    def errtext(self):
        return self.err.decode("utf-8", "replace")

    @property
    def said(self):
        """stderr's lines, each without the date and time a fatal line starts with."""
        return [FATAL.sub(r"\1", ln) for ln in self.errtext.splitlines()]

    def describe(self):
        shown = {k: v for k, v in self.env.items() if k not in ("PATH",)}
        return ("$ %s\n  env: %s\n  exit %s after %.2f s\n  --- stdout ---\n%s  --- stderr ---\n%s"
                % (" ".join(repr(a) for a in self.argv), shown, self.rc, self.elapsed,
                   _indent(self.out), _indent(self.err)))


def _indent(data):
    text = data.decode("utf-8", "backslashreplace")
    if not text:
        return "    (empty)\n"
    return "".join("    " + line + "\n" for line in text.splitlines())


UMASK = os.umask(0o22)
os.umask(UMASK)

PASS_THROUGH = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS")


class Ctx:
    """One case's world: its temp dir, HOME, servers and program runs."""

    def __init__(self, name, tmp, binary, fixtures, pki, sanitizer=""):
        self.name = name
        self.sanitizer = sanitizer  # "", "address" or "thread": what the program is built with
        self.tmp = tmp
        self.binary = binary
        self.fixtures = fixtures
        self.pki = pki
        self.home = os.path.join(tmp, "home")
        os.mkdir(self.home)
        self.runs = []
        self.notes = []
        self._servers = []
        self.tls = pki.server_context()

    # --- servers -----------------------------------------------------------
    def site(self, tls=True):
        s = testsite.Site(self.tls if tls else None)
        self._servers.append(s)
        return s

    def raw_site(self, tls=True, bound=None):
        s = testsite.RawSite(self.tls if tls else None, bound=bound)
        self._servers.append(s)
        return s

    def h2_site(self, answers):
        """A RawSite over TLS that speaks HTTP/2 only, answering with ANSWERS (H2Answer) in
        turn; its `answer` counts the streams and the connections (testsite.H2Served)."""
        s = testsite.RawSite(testsite.H2Served.context(self.pki))
        s.answer = testsite.H2Served(answers)
        self._servers.append(s)
        return s

    def proxy(self, connect_port, http_port=None):
        p = testsite.ConnectProxy(connect_port, http_port)
        self._servers.append(p)
        return p

    def stop(self):
        for s in self._servers:
            s.stop()

    def note(self, text):
        self.notes.append(text)

    def plain_build_only(self):
        """True (with a note) when a sanitizer slows the program too much for this case."""
        if self.sanitizer:
            self.note("skipped under the %s sanitizer: plain build only" % self.sanitizer)
        return bool(self.sanitizer)

    def fixture(self, name):
        with open(os.path.join(self.fixtures, name), "rb") as f:
            return f.read()

    # --- the program -------------------------------------------------------
    def env(self, origin=None, danbooru=None, cert=True, extra=None):
        # Nothing of the caller's environment but PATH and the sanitizer options: HOME is the
        # case's, and the XDG directories, unset, are under it.
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home, "LC_ALL": "C"}
        for k in PASS_THROUGH:
            if k in os.environ:
                env[k] = os.environ[k]
        if origin is not None:
            env["TAGCRAWL_KONACHAN_ORIGIN"] = origin
            env["TAGCRAWL_DANBOORU_ORIGIN"] = danbooru or origin
        if cert:
            env["SSL_CERT_FILE"] = self.pki.ca
        for k, v in (extra or {}).items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
        return env

    def run(self, args, site=None, timeout=60, cwd=None, preexec=None, **envargs):
        """Runs the program to its end; SITE (a Site) gives both origins; PREEXEC runs in the
        child before the program starts (to set resource limits)."""
        if site is not None:
            envargs.setdefault("origin", site.origin)
        env = self.env(**envargs)
        argv = [self.binary, *args]
        start = time.monotonic()
        try:
            p = subprocess.run(argv, env=env, cwd=cwd or self.tmp, stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=timeout, preexec_fn=preexec)
            rc, out, err = p.returncode, p.stdout, p.stderr
        except subprocess.TimeoutExpired as e:
            rc, out, err = "killed after timeout", e.stdout or b"", e.stderr or b""
        r = Result(argv, env, rc, out, err, time.monotonic() - start)
        r.started = start
        self.runs.append(r)
        return r

    def start(self, args, site=None, cwd=None, preexec=None, **envargs):
        """Starts the program and returns the Popen; finish with finish(). PREEXEC as for
        run()."""
        if site is not None:
            envargs.setdefault("origin", site.origin)
        env = self.env(**envargs)
        argv = [self.binary, *args]
        p = subprocess.Popen(argv, env=env, cwd=cwd or self.tmp, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=preexec)
        p.started = time.monotonic()
        p.argv, p.envd = argv, env
        return p

    def finish(self, p, timeout=60):
        try:
            out, err = p.communicate(timeout=timeout)
            rc = p.returncode
        except subprocess.TimeoutExpired:
            p.kill()
            out, err = p.communicate()
            rc = "killed after timeout"
        r = Result(p.argv, p.envd, rc, out, err, time.monotonic() - p.started)
        self.runs.append(r)
        return r

    def dl(self, site="konachan", tags=""):
        return os.path.join(self.home, "pictures", site, tags)


# --- data ------------------------------------------------------------------

def picture_bytes(name, size=20000):
    """Deterministic incompressible bytes for a picture called NAME."""
    out = bytearray()
    seed = name.encode()
    while len(out) < size:
        seed = hashlib.sha256(seed).digest()
        out += seed
    return bytes(out[:size])


def rec(url, w=None, h=None, iw=None, ih=None, **extra):
    r = {"id": 1, "file_url": url}
    if w is not None:
        r["width"], r["height"] = w, h
    if iw is not None:
        r["image_width"], r["image_height"] = iw, ih
    r.update(extra)
    return r


def page(*records):
    return json.dumps(list(records)).encode()


EMPTY = b"[]"


def kona(page_no, tags="", safe=False):
    """Konachan's listing target; `tags` as they stand in the address (already escaped)."""
    return "/post.json?limit=100&page=%d&tags=%s%s" % (page_no, tags, "+rating:safe" if safe else "")


DANBOORU_FIELDS = "id,file_url,md5,image_width,image_height,file_size"


def danb(page_no, tags="", safe=False):
    """Danbooru's listing target; `page_no` a number or "b<ID>" (the posts before ID), `tags` as
    they stand in the address (already escaped)."""
    return "/posts.json?limit=200&only=%s&page=%s&tags=%s%s" % (
        DANBOORU_FIELDS, page_no, tags, "+rating:g,s" if safe else "")


# --- checks ----------------------------------------------------------------

_PAGE = re.compile(r"^Page:  (\d+)$")
_STATUS = re.compile(r"^(\d{3})$")
_DOWN = re.compile(r"^Downloading: (.*)$")
FATAL = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.+)$")


def walk(result):
    """stdout as [(page, status, sorted names)]; fails on any other line."""
    blocks = []
    lines = result.lines
    i = 0
    while i < len(lines):
        m = _PAGE.match(lines[i])
        check(m, "stdout line %d is not a page line: %r", i + 1, lines[i])
        check(i + 1 < len(lines) and _STATUS.match(lines[i + 1]),
              "no status line after %r", lines[i])
        status = int(lines[i + 1])
        i += 2
        names = []
        while i < len(lines) and not _PAGE.match(lines[i]):
            d = _DOWN.match(lines[i])
            check(d, "stdout line %d is neither a page nor a download line: %r", i + 1, lines[i])
            names.append(d.group(1))
            i += 1
        blocks.append((int(m.group(1)), status, sorted(names)))
    return blocks


# The summary that ends a run off a terminal that gave one picture up: what the walk stored,
# the bytes, the time and the hints after them vary from case to case.
GIVEN_UP_SUMMARY = re.compile(r"tagcrawl: \d+ pages? walked, \d+ pictures? stored, \S+ present, "
                              r"1 given up, .* in \d+s(; .*)?")


def gave_one_up(line):
    """stderr's lines, without their dates, of a run that gave one picture up with LINE: that
    line, the count of pictures not stored, and the summary."""
    return [line, "1 picture could not be stored", GIVEN_UP_SUMMARY]


def lines_match(got, want, what):
    """GOT, a list of lines, is WANT, whose items are lines or patterns a line must match."""
    if len(got) != len(want) or not all(
            w.fullmatch(g) if isinstance(w, re.Pattern) else g == w for g, w in zip(got, want)):
        raise Failure("%s:\n  want %r\n  got  %r" % (what, want, got))


def fatal(result, *needles):
    """Checks exit 1 and a dated stderr line holding every needle; returns it."""
    equal(result.rc, 1, "exit status")
    lines = result.errtext.splitlines()
    hits = [m.group(1) for m in map(FATAL.match, lines) if m]
    check(hits, "no dated fatal line on stderr: %r", lines)
    for n in needles:
        check(any(n in h for h in hits), "no fatal line contains %r: %r", n, hits)
    return hits


def files(directory):
    """{name: bytes or a kind} of a directory's entries (no recursion)."""
    out = {}
    if not os.path.isdir(directory):
        return None
    for n in os.listdir(directory):
        p = os.path.join(directory, n)
        if os.path.islink(p):
            out[n] = "link->" + os.readlink(p)
        elif os.path.isdir(p):
            out[n] = "dir"
        elif stat.S_ISFIFO(os.lstat(p).st_mode):
            out[n] = "fifo"
        else:
            with open(p, "rb") as f:
                out[n] = f.read()
    return out


def gaps(requests):
    return [b.when - a.when for a, b in zip(requests, requests[1:])]


def ended_after_last_request(result, site):
    """Seconds from SITE's last request to the end of the run."""
    return result.started + result.elapsed - site.requests[-1].when


def interrupt(p, site, sig, within=20):
    """Sends SIG once SITE is stalling mid-body."""
    check(site.wait_stalled(within), "the stalled picture was never requested")
    time.sleep(0.3)
    p.send_signal(sig)


class Signal(NamedTuple):
    """A signal that ends a run, and the exit status the run ends with."""
    label: str
    number: int
    rc: int


SIGNALS = [Signal("SIGINT", signal.SIGINT, 130), Signal("SIGTERM", signal.SIGTERM, 143),
           Signal("SIGHUP", signal.SIGHUP, 129), Signal("SIGALRM", signal.SIGALRM, 142),
           Signal("SIGUSR1", signal.SIGUSR1, 138), Signal("SIGUSR2", signal.SIGUSR2, 140)]
