"""Cases of a terminal on standard error: the status line and its redraws, the
summary, waits and retries as shown, narrow terminals and wide text, and interrupts while
output is blocked; and what is written in their place off a terminal."""

import fcntl
import hashlib
import json
import os
import pty
import re
import select
import signal
import struct
import subprocess
import termios
import time
import unicodedata
from typing import NamedTuple, Optional

from harness import (EMPTY, FATAL, SIGNALS, case, check, danb, equal, files, kona, page,
                     picture_bytes, rec, table)
from fixtures import RA0, serve
from testsite import Response, first, head, raw


def _set_columns(fd, columns):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))


def _on_terminal(ctx, args, site, term, stop_after=None, columns=None, resize=None,
                 stop_when=None, extra=None):
    """Runs the program with standard error on a pseudo-terminal (TERM=TERM) and standard
    output on a pipe; STOP_AFTER seconds, or the first moment STOP_WHEN() is true, when given,
    ends it with SIGINT. COLUMNS sets the terminal's width; RESIZE, (seconds, columns), changes
    it then and sends SIGWINCH. EXTRA adds to the environment. Returns (rc, out, what the
    terminal received); after a resize, also the length the terminal had received by then."""
    master, slave = pty.openpty()
    if columns is not None:
        _set_columns(slave, columns)
    env = ctx.env(origin=site.origin, extra={"TERM": term, **(extra or {})})
    p = subprocess.Popen([ctx.binary, *args], env=env, cwd=ctx.tmp, stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=slave)
    os.close(slave)
    received, out = bytearray(), bytearray()
    streams = {master: received, p.stdout.fileno(): out}
    deadline = time.monotonic() + 60
    stopped = False
    resized_at = None
    start = time.monotonic()
    while streams and time.monotonic() < deadline:
        if not stopped and ((stop_after is not None and time.monotonic() - start > stop_after)
                            or (stop_when is not None and stop_when())):
            p.send_signal(signal.SIGINT)
            stopped = True
        if resize is not None and resized_at is None and time.monotonic() - start > resize[0]:
            _set_columns(master, resize[1])
            resized_at = len(received)
            p.send_signal(signal.SIGWINCH)
        ready, _, _ = select.select(list(streams), [], [], 0.1)
        for fd in ready:
            try:
                chunk = os.read(fd, 65536)
            except OSError:  # the terminal's last holder has gone
                chunk = b""
            if chunk:
                streams[fd] += chunk
            else:
                del streams[fd]
    p.wait(timeout=10)
    os.close(master)
    if resize is not None:
        return p.returncode, bytes(out), bytes(received), resized_at
    return p.returncode, bytes(out), bytes(received)


def drawn_lines(tty):
    """The status lines drawn on the terminal, in order: what follows each erase of the line,
    less the whole lines written above it."""
    text = tty.decode("utf-8", "replace")
    return [seg.split("\n")[-1].replace("\r", "") for seg in text.split("\r\x1b[K")[1:]]


class Terminal(NamedTuple):
    label: str
    term: str                       # TERM
    drawn: bool                     # the status line and summary are drawn


@table("terminal", [
    Terminal("xterm draws the status line", term="xterm", drawn=True),
    Terminal("dumb draws nothing", term="dumb", drawn=False),
    Terminal("empty TERM draws nothing", term="", drawn=False),
])
def terminal(ctx, row):
    site = ctx.site()
    served = {}
    for i in range(3):
        url, data = serve(site, "/img/t%d.jpg" % i, stall=(1000, 0.6) if i == 0 else None)
        served["t%d.jpg" % i] = data
    site.route(kona(1), page(*[rec(site.url("/img/t%d.jpg" % i)) for i in range(3)]))
    site.route(kona(2), EMPTY)
    rc, out, tty = _on_terminal(ctx, [], site, row.term)
    equal(rc, 0, "exit status")
    lines = out.decode().splitlines()
    equal([ln for ln in lines if not ln.startswith("Downloading: ")],
          ["Page:  1", "200", "Page:  2", "200"], "stdout: the lines as without a terminal")
    equal(sorted(ln for ln in lines if ln.startswith("Downloading: ")),
          ["Downloading: t%d.jpg" % i for i in range(3)], "stdout: the pictures")
    text = tty.decode("utf-8", "replace")
    if not row.drawn:
        equal(text, "", "terminal")
        return
    check("page 1: " in text and "given up of 3" in text, "no status line: %r", text[-500:])
    check("\r\x1b[K" in text, "the status line is not redrawn in place: %r", text[-300:])
    summary = [ln for ln in text.replace("\r\x1b[K", "\n").splitlines() if ln.startswith("tagcrawl: ")]
    equal(len(summary), 1, "summary lines")
    check(re.fullmatch(r"tagcrawl: 2 pages walked, 3 pictures stored, none present, none given up, "
                       r"\S+ \S+ in \d+s", summary[0]), "summary %r", summary[0])
    equal(files(ctx.dl()), served, "download directory")


@case("terminal/an interrupted run still says what it kept")
def terminal_interrupted(ctx):
    site = ctx.site()
    url, data = serve(site, "/img/k.jpg")
    serve(site, "/img/slow.jpg", stall=(1000, 30))
    site.route(kona(1), page(rec(url), rec(site.url("/img/slow.jpg"))))
    stored = os.path.join(ctx.dl(), "k.jpg")
    ready = []

    def stop_when():
        # 0.3 s after k.jpg is stored and slow.jpg's body has begun, however long that takes
        if not ready and os.path.exists(stored) and site.wait_stalled(0):
            ready.append(time.monotonic())
        return bool(ready) and time.monotonic() - ready[0] > 0.3

    rc, out, tty = _on_terminal(ctx, [], site, "xterm-256color", stop_when=stop_when)
    equal(rc, 130, "exit status")
    text = tty.decode("utf-8", "replace")
    check(re.search(r"tagcrawl: interrupted on page 1: 0 pages walked, 1 picture stored, none "
                    r"present, none given up, .*; run the same command again to go on", text),
          "no summary: %r", text[-300:])


def _fill_pipe(fd):
    """Fills the pipe written through FD to the last byte, through a descriptor of its own so
    that FD stays blocking."""
    own = os.open("/proc/self/fd/%d" % fd, os.O_WRONLY | os.O_NONBLOCK)
    for size in (65536, 1):
        try:
            while True:
                os.write(own, b"x" * size)
        except BlockingIOError:
            pass
    os.close(own)


@table("terminal interrupted while standard output is blocked", SIGNALS)
def terminal_blocked_output(ctx, sig):
    """Standard error on a terminal, standard output on a pipe that nobody reads any more: a
    stored picture's line waits there for room, holding the output, while another picture is
    mid-body."""
    site = ctx.site()
    url, data = serve(site, "/img/a.jpg", delay=1.0)  # comes once the pipe is full
    serve(site, "/img/slow.jpg", stall=(1000, 60))
    site.route(kona(1), page(rec(url), rec(site.url("/img/slow.jpg"))))
    master, slave = pty.openpty()
    out, w = os.pipe()
    p = subprocess.Popen([ctx.binary], env=ctx.env(origin=site.origin, extra={"TERM": "xterm"}),
                         cwd=ctx.tmp, stdin=subprocess.DEVNULL, stdout=w, stderr=slave)
    os.close(slave)
    filler = os.open("/proc/self/fd/%d" % w, os.O_WRONLY)
    os.close(w)
    tty, elapsed = bytearray(), None
    try:
        seen = b""
        deadline = time.monotonic() + 20
        while not seen.endswith(b"200\n") and time.monotonic() < deadline:
            if select.select([out], [], [], 0.1)[0]:
                seen += os.read(out, 100)
        equal(seen, b"Page:  1\n200\n", "stdout before it is left unread")
        _fill_pipe(filler)
        stored = os.path.join(ctx.dl(), "a.jpg")
        while not os.path.exists(stored) and time.monotonic() < deadline:
            time.sleep(0.05)
        check(os.path.exists(stored), "a.jpg was never stored")
        check(site.wait_stalled(10), "the stalled picture was never requested")
        time.sleep(0.3)  # its line is now waiting for room in the pipe
        sent = time.monotonic()
        p.send_signal(sig.number)
        reading = True  # until the terminal's last holder has gone
        while p.poll() is None and time.monotonic() - sent < 20:
            if not reading:
                time.sleep(0.01)
            elif select.select([master], [], [], 0.05)[0]:
                try:
                    chunk = os.read(master, 65536)
                except OSError:
                    chunk = b""
                tty += chunk
                reading = bool(chunk)
        if p.poll() is not None:
            elapsed = time.monotonic() - sent
    finally:
        if p.poll() is None:
            p.kill()
        p.wait()
        for fd in (master, out, filler):
            os.close(fd)
    check(elapsed is not None, "still running 20 s after %s", sig.label)
    # The run must end within a second; the bound here only tells an end from a hang.
    check(elapsed < 5, "ended %.1f s after %s", elapsed, sig.label)
    ctx.note("ended %.2f s after %s" % (elapsed, sig.label))
    check(p.returncode == sig.rc, "exit status %r, want %d; the terminal got %r", p.returncode,
          sig.rc, bytes(tty[-2000:]))
    equal(files(ctx.dl()), {"a.jpg": data}, "download directory: no temporary file stays")


@case("terminal/an interrupt ends a run whose terminal takes no output (after Ctrl-S)")
def terminal_stopped(ctx):
    site = ctx.site()
    serve(site, "/img/slow.jpg", stall=(1000, 60))
    site.route(kona(1), page(rec(site.url("/img/slow.jpg"))))
    master, slave = pty.openpty()
    p = subprocess.Popen([ctx.binary], env=ctx.env(origin=site.origin, extra={"TERM": "xterm"}),
                         cwd=ctx.tmp, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=slave)
    try:
        check(site.wait_stalled(20), "the stalled picture was never requested")
        termios.tcflow(slave, termios.TCOOFF)
        time.sleep(0.5)  # a redraw of the status line now waits for the terminal
        sent = time.monotonic()
        p.send_signal(signal.SIGINT)
        try:
            p.wait(timeout=20)
        except subprocess.TimeoutExpired:
            pass
        elapsed = time.monotonic() - sent
    finally:
        if p.poll() is None:
            p.kill()
        p.wait()
        os.close(slave)
        os.close(master)
    equal(p.returncode, 130, "exit status")
    check(elapsed < 5, "ended %.1f s after SIGINT", elapsed)
    equal(files(ctx.dl()), {}, "download directory: no temporary file stays")


@case("terminal/listing retries say why and count down to the next attempt")
def terminal_listing_retries(ctx):
    # A plain http listing server: the first answer is a reset, the second a refusal with a
    # reason, then the empty page.
    lst = ctx.raw_site(tls=False)
    busy = head(503, 17, [("Retry-After", "0")]) + b'{"reason":"busy"}'
    lst.answer = first(raw(b"", "reset"), first(raw(busy), raw(head(200, 2) + EMPTY)))
    rc, out, tty = _on_terminal(ctx, [], lst, "xterm")
    equal(rc, 0, "exit status")
    equal(out.decode().splitlines(), ["Page:  1", "Page:  1", "503", "Page:  1", "200"], "stdout")
    lines = drawn_lines(tty)
    reset = "page 1: attempt 1 of 8 failed: Recv failure: Connection reset by peer; again in 1 s"
    busy2 = "page 1: attempt 2 of 8 failed: status 503: busy; again in 2 s"
    busy1 = "page 1: attempt 2 of 8 failed: status 503: busy; again in 1 s"
    for want in (reset, busy2, busy1):
        check(want in lines, "no status line %r: %r", want, lines)
    check(lines.index(reset) < lines.index(busy2) < lines.index(busy1),
          "the lines are out of order: %r", lines)
    check(b"failed" not in tty.replace(b"\r\x1b[K", b"\n").split(b"\n")[-1] and
          not re.search(rb"\d\d:\d\d:\d\d page 1: attempt", tty),
          "a line of its own for a failed attempt on a terminal: %r", tty[-500:])


@case("off a terminal/each failed attempt of a listing page gets a line")
def off_terminal_listing_retries(ctx):
    """Without a status line, a cut body and a refusal of page 1 each get one stamped line in
    the status line's words, and nothing else is written."""
    lst = ctx.raw_site(tls=False)
    busy = head(503, 17, [("Retry-After", "0")]) + b'{"reason":"busy"}'
    cut = head(200, 50) + b'[{"file_url"'
    lst.answer = first(raw(cut), first(raw(busy), raw(head(200, 2) + EMPTY)))
    r = ctx.run([], origin=lst.origin)
    equal(r.rc, 0, "exit status")
    equal(r.lines, ["Page:  1", "200", "Page:  1", "503", "Page:  1", "200"], "stdout")
    said = r.said
    equal(len(said), 2, "stderr lines: %r" % said)
    check(re.fullmatch(r"page 1: attempt 1 of 8 failed: transfer closed with \d+ bytes remaining "
                       r"to read; again in 1 s", said[0]), "the cut body's line %r", said[0])
    equal(said[1], "page 1: attempt 2 of 8 failed: status 503: busy; again in 2 s",
          "the refusal's line")
    check(all(FATAL.match(ln) for ln in r.errtext.splitlines()), "unstamped stderr line")


def _summary(tty):
    """The summary line the terminal received (one, and only one)."""
    text = tty.decode("utf-8", "replace")
    summary = [ln.rstrip("\r") for ln in text.replace("\r\x1b[K", "\n").splitlines()
               if ln.startswith("tagcrawl: ")]
    equal(len(summary), 1, "summary lines")
    return summary[0]


@case("terminal/pictures waiting, the pause between pages, and no rerun hint after a 404")
def terminal_waits(ctx):
    site = ctx.site()
    late, late_data = picture_bytes("late"), None
    # late.jpg waits 3 s, so gone.jpg's 1 s wait falls within it even on a loaded machine
    site.route("/img/late.jpg", Response(503, b"", {"Retry-After": "3"}), Response(body=late))
    site.route("/img/gone.jpg", Response(404))
    ok, ok_data = serve(site, "/img/ok.jpg")
    site.route(kona(1), page(rec(site.url("/img/late.jpg")), rec(site.url("/img/gone.jpg")),
                             rec(ok)))
    site.route(kona(2), EMPTY)
    rc, out, tty = _on_terminal(ctx, [], site, "xterm")
    equal(rc, 1, "exit status")
    equal(files(ctx.dl()), {"late.jpg": late, "ok.jpg": ok_data}, "download directory")
    lines = drawn_lines(tty)
    check(any(ln.startswith("page 1: ") and ln.endswith(", 2 waiting to be tried again")
              for ln in lines), "no line with both pictures waiting: %r", lines)
    check(any(re.fullmatch(r"page 1: 2 stored, 0 present, 1 given up of 3; .*, pausing", ln)
              for ln in lines), "no line pausing after page 1: %r", lines)
    check(not any("waiting" in ln for ln in lines[-3:]), "still waiting at the end: %r", lines)
    # The picture given up was refused for good: running again cannot help.
    summary = _summary(tty)
    check(re.fullmatch(r"tagcrawl: 2 pages walked, 2 pictures stored, none present, 1 given up, "
                       r"\S+ \S+ in \d+s", summary), "summary %r", summary)


@case("terminal/the rerun hint after a give-up that may pass (503)", slow=True)
def terminal_rerun_hint(ctx):
    site = ctx.site()
    site.route("/img/busy.jpg", Response(503, b"", RA0))
    ok, ok_data = serve(site, "/img/ok.jpg")
    site.route(kona(1), page(rec(site.url("/img/busy.jpg")), rec(ok)))
    site.route(kona(2), EMPTY)
    rc, out, tty = _on_terminal(ctx, [], site, "xterm")
    equal(rc, 1, "exit status")
    equal(files(ctx.dl()), {"ok.jpg": ok_data}, "download directory")
    summary = _summary(tty)
    check(re.fullmatch(r"tagcrawl: 2 pages walked, 1 picture stored, none present, 1 given up, "
                       r"\S+ \S+ in \d+s; run the same command again to retry them", summary),
          "summary %r", summary)


class WithoutFile(NamedTuple):
    label: str
    hidden: int                     # posts of the page without a file address
    site: str = "konachan"
    netrc: bool = False             # a credentials file is there
    said: str = ""                  # what the summary says of them


@table("terminal posts without a file address", [
    WithoutFile("none", 0),
    WithoutFile("one", 1, said="1 post without a file address, "),
    WithoutFile("three", 3, said="3 posts without a file address, "),
    WithoutFile("three on danbooru without an account", 3, site="danbooru",
                said="3 posts without a file address (an account may see them), "),
    WithoutFile("three on danbooru with an account", 3, site="danbooru", netrc=True,
                said="3 posts without a file address, "),
])
def terminal_without_file(ctx, row):
    """Posts that the site lists without their file (hidden from the account, or deleted) are
    fetched nowhere and counted in the summary."""
    site = ctx.site()
    served = {}
    records = []
    for i in range(2):
        url, served["w%d.jpg" % i] = serve(site, "/img/w%d.jpg" % i)
        records.append(rec(url, id=2 - i))
    for i in range(row.hidden):  # some with the key, null or empty, some without it
        records.insert(i, {"id": 20 - i, "file_url": [None, ""][i % 2]} if i < 2
                       else {"id": 20 - i, "tag_string": "hidden"})
    if row.site == "danbooru":  # page 2: the posts before the lowest id of page 1
        site.route(danb(1), page(*records))
        site.route(danb("b1"), EMPTY)
        site.route(danb("b2"), page(records[-1]))  # the check of that end: the lowest post alone
    else:
        site.route(kona(1), page(*records))
        site.route(kona(2), EMPTY)
    extra = {}
    if row.netrc:
        path = os.path.join(ctx.tmp, "creds")
        with open(path, "w") as f:
            f.write("machine 127.0.0.1 login alice password secret\n")
        extra["NETRC"] = path
    rc, out, tty = _on_terminal(ctx, ["-site", row.site], site, "xterm", extra=extra)
    equal(rc, 0, "exit status")
    equal(files(ctx.dl(row.site)), served, "download directory")
    equal(sorted(q.target for q in site.requests if q.target.startswith("/img/")),
          ["/img/w0.jpg", "/img/w1.jpg"], "picture requests")
    summary = _summary(tty)
    check(re.fullmatch(r"tagcrawl: 2 pages walked, 2 pictures stored, none present, none given "
                       r"up, %s\S+ \S+ in \d+s" % re.escape(row.said), summary),
          "summary %r", summary)


@case("terminal/the first listing request: the line says it is waiting and for how long")
def terminal_first_wait(ctx):
    site = ctx.site()
    url, data = serve(site, "/img/f.jpg")
    site.route(kona(1), Response(body=page(rec(url)), delay=3.0))
    site.route(kona(2), Response(body=EMPTY, delay=0.5))
    rc, out, tty = _on_terminal(ctx, [], site, "xterm")
    equal(rc, 0, "exit status")
    lines = drawn_lines(tty)
    waited = [ln for ln in lines if ln.startswith("page 1: asking the site, ")]
    for want in ("page 1: asking the site, 0 s", "page 1: asking the site, 1 s",
                 "page 1: asking the site, 2 s"):
        check(want in waited, "no status line %r: %r", want, lines)
    check(lines.index(waited[0]) == 0, "something was drawn before the first wait: %r", lines)
    check("page 2: asking the site, 0 s" in lines, "the wait for page 2 is not shown: %r", lines)
    equal(files(ctx.dl()), {"f.jpg": data}, "download directory")


class Kept(NamedTuple):
    label: str
    stalled: int                    # pictures with an MD5 cut off mid-body by SIGINT


@table("terminal partial files kept after SIGINT", [Kept("one", 1), Kept("three", 3)])
def terminal_partial_kept(ctx, row):
    site = ctx.site()
    records = []
    for i in range(row.stalled):
        data = picture_bytes("p%d" % i, 50000)
        site.route("/img/p%d.jpg" % i, Response(body=data, stall=(10000, 30)))
        records.append(rec(site.url("/img/p%d.jpg" % i), md5=hashlib.md5(data).hexdigest()))
    ok, ok_data = serve(site, "/img/ok.jpg")
    records.append(rec(ok))
    site.route(kona(1), page(*records))
    parts = [os.path.join(ctx.dl(), ".p%d.jpg.part" % i) for i in range(row.stalled)]

    def all_cut():
        return os.path.exists(os.path.join(ctx.dl(), "ok.jpg")) and \
            all(os.path.exists(p) and os.path.getsize(p) >= 10000 for p in parts)
    rc, out, tty = _on_terminal(ctx, [], site, "xterm", stop_when=all_cut)
    equal(rc, 130, "exit status")
    kept = sorted(n for n in files(ctx.dl()) if n.endswith(".part"))
    equal(kept, sorted(os.path.basename(p) for p in parts), "partial files kept")
    summary = _summary(tty)
    want = "1 partial file" if row.stalled == 1 else "%d partial files" % row.stalled
    check(re.fullmatch(r"tagcrawl: interrupted on page 1: 0 pages walked, 1 picture stored, none "
                       r"present, none given up, \S+ \S+ in \d+s; %s kept for the next run; run "
                       r"the same command again to go on" % want, summary), "summary %r", summary)


@case("terminal/a narrow terminal: every redraw fits, also after a resize")
def terminal_narrow(ctx):
    site = ctx.site()
    served = {}
    for i in range(3):
        url, data = serve(site, "/img/n%d.jpg" % i, stall=(1000, 3) if i == 0 else None)
        served["n%d.jpg" % i] = data
    site.route(kona(1), page(*[rec(site.url("/img/n%d.jpg" % i)) for i in range(3)]))
    site.route(kona(2), EMPTY)
    rc, out, tty, resized_at = _on_terminal(ctx, [], site, "xterm", columns=20,
                                            resize=(1.5, 45))
    equal(rc, 0, "exit status")
    check(resized_at is not None, "never resized")
    before, after = drawn_lines(tty[:resized_at]), drawn_lines(tty[resized_at:])
    check(before and after, "status lines before %r and after %r the resize", before, after)
    for ln in before:
        check(len(ln) <= 19, "a line wider than 19 columns before the resize: %r", ln)
    for ln in after:
        check(len(ln) <= 44, "a line wider than 44 columns after the resize: %r", ln)
    check(any(len(ln) > 19 for ln in after), "the new width was not used: %r", after)
    equal(files(ctx.dl()), served, "download directory")


def _columns(text):
    """The columns a terminal gives TEXT: two for an East Asian wide character, none for a
    combining mark or a format character."""
    n = 0
    for c in text:
        if unicodedata.category(c) in ("Mn", "Me", "Cf"):
            continue
        n += 2 if unicodedata.east_asian_width(c) in ("W", "F") else 1
    return n


class WideCause(NamedTuple):
    label: str
    message: str                    # a 503's JSON message
    columns: int                    # the terminal's width


@table("fault status line width", [
    WideCause("Japanese, even width", "サーバーが混雑しています。しばらくしてからもう一度お試しください。",
              columns=60),
    WideCause("Japanese, odd width: a wide character does not fit the last column",
              "サーバーが混雑しています。しばらくしてからもう一度お試しください。", columns=61),
    WideCause("Korean with half-width letters", "서버가 바쁩니다 busy 잠시 후 다시 시도하세요", columns=70),
    WideCause("combining marks and emoji", "e\u0301" * 10 + "\U0001F600" * 20, columns=65),
])
def fault_status_line_width(ctx, row):
    """A listing refusal whose reason is in a wide script, on a narrow terminal: every redraw
    of the status line fits in the terminal, short of its last column."""
    lst = ctx.raw_site(tls=False)
    body = json.dumps({"message": row.message}, ensure_ascii=False).encode()
    busy = head(503, len(body), [("Retry-After", "0")]) + body
    lst.answer = first(raw(busy), raw(head(200, 2) + EMPTY))
    rc, out, tty = _on_terminal(ctx, [], lst, "xterm", columns=row.columns)
    equal(rc, 0, "exit status")
    equal(out.decode().splitlines(), ["Page:  1", "503", "Page:  1", "200"], "stdout")
    lines = drawn_lines(tty)
    failed = [ln for ln in lines if ln.startswith("page 1: attempt 1 of 8 failed: status 503: ")]
    check(failed, "no status line for the refusal: %r", lines)
    for ln in lines:
        check(_columns(ln) < row.columns, "a line of %d columns on %d: %r", _columns(ln),
              row.columns, ln)
    # cut where the next character would reach the last column, not sooner
    check(all(_columns(ln) >= row.columns - 2 for ln in failed), "cut short: %r", failed)


class OffTerminal(NamedTuple):
    label: str
    gone: bool = False              # a picture refused for good
    hidden: bool = False            # a post without a file address
    said: Optional[str] = None      # the summary's middle; None: no summary


@table("off a terminal summary", [
    OffTerminal("after a give-up", gone=True, said="1 picture stored, none present, 1 given up, "),
    OffTerminal("after a post without a file address", hidden=True,
                said="1 picture stored, none present, none given up, 1 post without a file "
                     "address, "),
    OffTerminal("none after a clean run"),
])
def off_terminal_summary(ctx, row):
    """Standard error on a pipe: the summary line is written as on a terminal (without control
    sequences) when there is something to tell, after the line that counts the pictures not
    stored; a clean run says nothing there."""
    site = ctx.site()
    ok, ok_data = serve(site, "/img/ok.jpg")
    records = [rec(ok)]
    if row.gone:
        site.route("/img/gone.jpg", Response(404))
        records.append(rec(site.url("/img/gone.jpg")))
    if row.hidden:
        records.append({"id": 2, "file_url": None})
    site.route(kona(1), page(*records))
    site.route(kona(2), EMPTY)
    r = ctx.run([], site=site)
    equal(r.rc, 1 if row.gone else 0, "exit status")
    equal(files(ctx.dl()), {"ok.jpg": ok_data}, "download directory")
    check(b"\x1b" not in r.err and b"\r" not in r.err, "control sequences: %r", r.err)
    said = r.said
    if row.said is None:
        equal(said, [], "stderr")
        return
    if row.gone:
        equal(said[-2], "1 picture could not be stored", "the line before the summary")
    check(re.fullmatch(r"tagcrawl: 2 pages walked, %s\S+ \S+ in \d+s" % re.escape(row.said),
                       said[-1]), "summary %r", said[-1])
    check(not FATAL.match(r.errtext.splitlines()[-1]), "the summary is stamped")


class Interrupted(NamedTuple):
    label: str
    terminal: bool                  # standard error on a terminal, else on a pipe


@table("interrupted on page 2", [Interrupted("on a pipe", False),
                                 Interrupted("on a terminal", True)])
def interrupted_on_page_2(ctx, row):
    """SIGINT while page 2's picture is mid-body: the summary names page 2, counts page 1 alone
    as walked, and counts only the partial file this run kept, not a user's .notes.part nor
    the one another run is writing."""
    site = ctx.site()
    a, a_data = serve(site, "/img/a.jpg")
    slow = picture_bytes("slow", 50000)
    site.route("/img/slow.jpg", Response(body=slow, stall=(10000, 30)))
    site.route(kona(1), page(rec(a)))
    site.route(kona(2), page(rec(site.url("/img/slow.jpg"), md5=hashlib.md5(slow).hexdigest())))
    os.makedirs(ctx.dl())
    with open(os.path.join(ctx.dl(), ".notes.part"), "w") as f:
        f.write("a user's notes")
    other = open(os.path.join(ctx.dl(), ".other.jpg.part"), "wb")  # another run's, held by it
    other.write(b"x" * 1000)
    other.flush()
    fcntl.flock(other, fcntl.LOCK_EX)
    part = os.path.join(ctx.dl(), ".slow.jpg.part")

    def cut():
        return os.path.exists(part) and os.path.getsize(part) >= 10000

    try:
        if row.terminal:
            rc, out, tty = _on_terminal(ctx, [], site, "xterm", stop_when=cut)
            summary = _summary(tty)
        else:
            p = ctx.start([], site=site)
            deadline = time.monotonic() + 20
            while not cut() and time.monotonic() < deadline:
                time.sleep(0.05)
            p.send_signal(signal.SIGINT)
            r = ctx.finish(p)
            rc, summary = r.rc, r.said[-1] if r.said else ""
            check(b"\x1b" not in r.err, "control sequences: %r", r.err)
    finally:
        other.close()
    equal(rc, 130, "exit status")
    check(re.fullmatch(r"tagcrawl: interrupted on page 2: 1 page walked, 1 picture stored, none "
                       r"present, none given up, \S+ \S+ in \d+s; 1 partial file kept for the next "
                       r"run; run the same command again to go on", summary), "summary %r", summary)
    equal(sorted(files(ctx.dl())), [".notes.part", ".other.jpg.part", ".slow.jpg.part", "a.jpg"],
          "download directory")
