"""Cases of what the program writes: standard output full, closed or gone, and text
from the site or the command line escaped on every line."""

import json
import os
import re
import subprocess
from typing import Callable, NamedTuple, Optional

from harness import EMPTY, FATAL, check, equal, files, kona, page, picture_bytes, rec, table
from fixtures import serve
from testsite import Response


def _stdout_full(argv, env, cwd):
    """Runs the program with standard output on /dev/full; returns (rc, stderr)."""
    with open("/dev/full", "wb") as full:
        p = subprocess.run(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=full,
                           stderr=subprocess.PIPE, timeout=60)
    return p.returncode, p.stderr


def _stdout_closed(argv, env, cwd):
    """Runs the program with standard output closed; returns (rc, stderr)."""
    p = subprocess.run(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, timeout=60, preexec_fn=lambda: os.close(1))
    return p.returncode, p.stderr


def _stdout_reader_goes_away(argv, env, cwd):
    """Runs the program with standard output on a pipe closed after its first line; returns
    (rc, stderr)."""
    p = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    equal(p.stdout.readline(), b"Page:  1\n", "first line")
    p.stdout.close()
    err = p.stderr.read()
    p.wait(timeout=60)
    return p.returncode, err


class StandardOutput(NamedTuple):
    label: str
    run: Callable                   # runs the program with standard output set up its way
    rc: int
    stderr: list                    # the lines on stderr, less their date


@table("standard output", [
    StandardOutput("full", _stdout_full, rc=1,
                   stderr=["writing standard output: No space left on device"]),
    StandardOutput("closed", _stdout_closed, rc=0, stderr=[]),
    StandardOutput("a reader that goes away", _stdout_reader_goes_away, rc=1,
                   stderr=["writing standard output: Broken pipe"]),
])
def standard_output(ctx, row):
    site = ctx.site()
    served = {"o%d.jpg" % i: serve(site, "/img/o%d.jpg" % i)[1] for i in range(3)}
    site.route(kona(1), page(*[rec(site.url("/img/" + n)) for n in served]))
    site.route(kona(2), EMPTY)
    rc, err = row.run([ctx.binary], ctx.env(origin=site.origin), ctx.tmp)
    equal(rc, row.rc, "exit status")
    lines = [FATAL.sub(r"\1", ln) for ln in err.decode().splitlines()]
    equal(lines, row.stderr, "stderr")
    got = files(ctx.dl()) or {}
    check(not any(n.endswith(".part") for n in got), "temporary files left: %r", sorted(got))
    if rc == 0:
        equal(got, served, "download directory")
        equal(site.unmatched(), [], "requests that are not the program's (lines on a socket?)")


class Escape(NamedTuple):
    label: str
    text: bytes                     # in a picture's name, a record's address, a site's reason
    #                                 and a command-line argument
    shown: bytes                    # as every line shows it
    carried: Optional[bytes] = None  # as lines show it once a listing or a reason carried it
    #                                 (None: `shown`); bytes that are not UTF-8 become U+FFFD
    address: bool = True            # the text may stand in an address (no ASCII control)


@table("fault escapes", [
    Escape("ASCII controls", b"\x1b]0;x\x07\x1b[2J", b"\\x1b]0;x\\x07\\x1b[2J", address=False),
    Escape("C1 controls: CSI, OSC 52, ST", "\u009b2J\u009d52;c;aGk\u009c".encode(),
           b"\\u009b2J\\u009d52;c;aGk\\u009c"),
    Escape("C1 controls: the first and the last", "\u0080\u009f".encode(), b"\\u0080\\u009f"),
    Escape("bytes 0x80 to 0x9F outside UTF-8", b"\x9b2J\x80\x9f", b"\\x9b2J\\x80\\x9f",
           carried="\ufffd2J\ufffd\ufffd".encode()),
    Escape("zero-width characters and direction marks", "\u200b\u200c\u200d\u200e\u200f".encode(),
           b"\\u200b\\u200c\\u200d\\u200e\\u200f"),
    Escape("the Arabic letter mark", "\u061c".encode(), b"\\u061c"),
    Escape("embeddings and overrides", "\u202a\u202b\u202c\u202d\u202egpj.exe".encode(),
           b"\\u202a\\u202b\\u202c\\u202d\\u202egpj.exe"),
    Escape("isolates", "\u2066\u2067\u2068\u2069".encode(), b"\\u2066\\u2067\\u2068\\u2069"),
    Escape("soft hyphen, grapheme joiner, Hangul fillers",
           "\u00ad\u034f\u115f\u1160\u3164\uffa0".encode(),
           b"\\u00ad\\u034f\\u115f\\u1160\\u3164\\uffa0"),
    Escape("vowel separator, line and paragraph separators", "\u180e\u2028\u2029".encode(),
           b"\\u180e\\u2028\\u2029"),
    Escape("word joiner, invisible operators, byte order mark",
           "\u2060\u2061\u2062\u2063\u2064\ufeff".encode(),
           b"\\u2060\\u2061\\u2062\\u2063\\u2064\\ufeff"),
    Escape("tag characters", "tag\U000e0041\U000e0000\U000e007f".encode(),
           b"tag\\U000e0041\\U000e0000\\U000e007f"),
    Escape("the code points beside each range stay",
           "\u00a0\u061b\u200a\u2010\u2027\u202f\u2065\u201b\u00e9\u65e5\u115e\u3163"
           "\uffa1\U000e0080".encode(),
           "\u00a0\u061b\u200a\u2010\u2027\u202f\u2065\u201b\u00e9\u65e5\u115e\u3163"
           "\uffa1\U000e0080".encode()),
])
def fault_escapes(ctx, row):
    """The text reaches standard output in a picture's name, and standard error in a picture's
    address, a site's reason, an unknown option and an unquoted path: every line shows it
    escaped."""
    carried = row.carried or row.shown
    in_json = row.text.decode("utf-8", "replace")
    site = ctx.site()
    name = b"a" + row.text + b"b.jpg"
    data = picture_bytes("e")
    target = "/img/" + "".join("%%%02X" % c for c in name)
    site.route(target, Response(body=data))
    gone = site.url("/gone/c") + in_json + "d.jpg"  # never served: given up
    records = [rec(site.url(target))]
    if row.address:
        records.append(rec(gone))
    site.route(kona(1), page(*records))
    site.route(kona(2), Response(410, json.dumps({"message": "gone: a" + in_json + "b"}).encode()))
    r = ctx.run([], site=site)
    equal(r.rc, 1, "exit status")
    check(b"Downloading: a" + row.shown + b"b.jpg\n" in r.out, "stdout: %r", r.out)
    lines = [re.sub(FATAL.pattern.encode(), rb"\1", ln) for ln in r.err.splitlines()]
    # A given-up picture is counted in the summary after the run's last line.
    equal(bool(lines) and lines[-1].startswith(b"tagcrawl: "), bool(row.address), "a summary")
    if row.address:
        lines.pop()
    if row.address:
        check(any(ln.startswith(b'giving up on "%s": ' % gone.encode().replace(
            in_json.encode(), carried)) for ln in lines), "no give-up line: %r", lines)
    check(lines and lines[-1].endswith(b"last with status 410: gone: a" + carried + b"b"),
          "no reason: %r", lines)
    with open(os.path.join(ctx.dl().encode(), name), "rb") as f:
        equal(f.read(), data, "the picture stored under its name as it is")

    unknown = ctx.run([b"-a" + row.text])
    equal(unknown.rc, 2, "exit status with an unknown option")
    equal(unknown.err.split(b"\n")[0], b"flag provided but not defined: -a" + row.shown,
          "the option parser's line")

    # A path in a fatal line stands unquoted.
    blocker = os.fsencode(os.path.join(ctx.tmp, "blocker"))
    open(blocker, "wb").close()
    unmade = ctx.run([b"-dir", blocker + b"/a" + row.text + b"b"])
    equal(unmade.rc, 1, "exit status with a directory that cannot be made")
    equal(re.sub(FATAL.pattern.encode(), rb"\1", unmade.err.rstrip(b"\n")),
          b"creating " + blocker + b"/a" + row.shown + b"b: Not a directory", "the fatal line")
    if row.shown != row.text:
        for r in (r, unknown, unmade):
            check(row.text not in r.out + r.err, "the text reached a line as it is")
