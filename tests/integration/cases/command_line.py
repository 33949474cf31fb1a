"""Cases of the command line: help, unknown options, the values -aspect takes,
words after the options, a HOME that is not set, and tags that would lead the download directory
out of the site's."""

import os
from typing import NamedTuple, Optional

from harness import EMPTY, FATAL, case, check, equal, fatal, kona, table, walk


USAGE_NEEDLES = ["Usage of ", "  -aspect string", "  -safe\n", "  -site string",
                 '(default "konachan")']


class CommandLine(NamedTuple):
    label: str
    args: list
    rc: int                         # exit status; 1 also wants a dated fatal line
    stderr: list                    # words stderr holds
    unset: tuple = ()               # environment variables removed
    quiet: bool = True              # nothing on stdout


@table("command line", [
    CommandLine("help", ["-h"], rc=0, stderr=USAGE_NEEDLES),
    CommandLine("unknown option", ["-bogus"], rc=2,
                stderr=["flag provided but not defined: -bogus"] + USAGE_NEEDLES),
    CommandLine("aspect without colon", ["-aspect", "16"], rc=2,
                stderr=['invalid value "16" for flag -aspect: want WIDTH:HEIGHT, for example 16:9']
                + USAGE_NEEDLES),
    CommandLine("empty aspect", ["-aspect="], rc=2,
                stderr=['invalid value "" for flag -aspect: want WIDTH:HEIGHT']),
    CommandLine("HOME unset", [], rc=1, stderr=["$HOME is not defined"], unset=("HOME",)),
    CommandLine("HOME unset with -dir, NETRC unset", ["-dir", "d"], rc=1,
                stderr=["$HOME is not defined: it is needed for ~/.netrc (set NETRC"],
                unset=("HOME", "NETRC")),
])
def command_line(ctx, row):
    site = ctx.site()
    r = ctx.run(row.args, site=site, extra={name: None for name in row.unset})
    equal(r.rc, row.rc, "exit status")
    for n in row.stderr:
        check(n in r.errtext, "stderr lacks %r", n)
    if row.rc == 1:
        fatal(r)
    equal(site.targets(), [], "requests")
    if row.quiet:
        equal(r.out, b"", "stdout")


class Aspect(NamedTuple):
    label: str
    value: str                      # -aspect, as given
    accepted: bool                  # the walk goes on; else the run ends at start-up with 2


@table("aspect", [
    Aspect("16:9", "16:9", accepted=True),
    Aspect("1.78:1", "1.78:1", accepted=True),
    Aspect("both negative", "-16:-9", accepted=True),
    Aspect("a third piece is ignored", "4:3:2", accepted=True),
    Aspect("0:0 is NaN", "0:0", accepted=False),
    Aspect("words", "a:b", accepted=False),
    Aspect("a lone colon", ":", accepted=False),
    Aspect("zero height is infinite", "16:0", accepted=False),
    Aspect("a leading space", " 16:9", accepted=False),
    Aspect("spaces around the colon", "16 : 9", accepted=False),
    Aspect("a width that is not a number", "x:9", accepted=False),
    Aspect("a negative ratio", "-16:9", accepted=False),
    Aspect("nan", "nan:1", accepted=False),
])
def aspect(ctx, row):
    site = ctx.site()
    site.route(kona(1), EMPTY)
    r = ctx.run(["-aspect", row.value], site=site)
    if row.accepted:
        equal(r.rc, 0, "exit status")
        equal(walk(r), [(1, 200, [])], "stdout")
        equal(r.errtext, "", "stderr")
        return
    equal(r.rc, 2, "exit status")
    want = ('invalid value "%s" for flag -aspect: want WIDTH:HEIGHT, for example 16:9\n'
            % row.value)
    check(r.errtext.startswith(want), "stderr does not begin with %r: %r", want, r.errtext[:200])
    for n in USAGE_NEEDLES:
        check(n in r.errtext, "stderr lacks %r", n)
    equal(r.out, b"", "stdout")
    equal(site.requests, [], "requests")
    check(not os.path.exists(os.path.join(ctx.home, "pictures")), "a directory was created")


class IgnoredWords(NamedTuple):
    label: str
    args: list
    target: str                     # the listing asked for
    named: Optional[str] = None     # the ignored words as stderr names them; None: no line


@table("ignored words", [
    IgnoredWords("after -tags and a lone dash", ["-tags", "x", "-", "y"], kona(1, "x"),
                 named='"-" "y"'),
    IgnoredWords("after an empty -tags", ["-tags", "", "cat"], kona(1), named='"cat"'),
    IgnoredWords("a double dash alone names nothing", ["-tags", "x", "--"], kona(1, "x")),
    IgnoredWords("no words at all walk the whole site", [], kona(1)),
])
def ignored_words(ctx, row):
    """With -tags given, words after the options are named and ignored."""
    site = ctx.site()
    site.route(row.target, EMPTY)
    r = ctx.run(row.args, site=site)
    equal(r.rc, 0, "exit status")
    equal(walk(r), [(1, 200, [])], "stdout: the walk is unchanged")
    equal(site.targets(), [row.target], "listing requests")
    lines = r.said
    equal(lines, ["ignoring arguments after the options: " + row.named] if row.named else [],
          "stderr")
    check(all(FATAL.match(ln) for ln in r.errtext.splitlines()), "unstamped stderr line")


@case("command line/a .. in the tags is refused, a / kept")
def tags_out_of_the_site(ctx):
    site = ctx.site()
    r = ctx.run(["-tags", "../../../outside"], site=site)
    equal(r.rc, 2, "exit status")
    equal(r.said, ['the tags "../../../outside" hold "..", which would lead the download '
                   "directory out of the site's: choose one with -dir"], "stderr")
    check(all(FATAL.match(ln) for ln in r.errtext.splitlines()), "unstamped stderr line")
    equal(r.out, b"", "stdout")
    equal(site.requests, [], "requests")
    equal(sorted(os.listdir(ctx.home)), [], "what HOME holds")
    equal(sorted(os.listdir(os.path.dirname(ctx.home))), ["home"], "what HOME's parent holds")

    site.route(kona(1, "fate/stay_night"), EMPTY)
    r = ctx.run(["-tags", "fate/stay_night"], site=site)
    equal(r.rc, 0, "exit status")
    equal(walk(r), [(1, 200, [])], "stdout")
    check(os.path.isdir(os.path.join(ctx.home, "pictures", "konachan", "fate", "stay_night")),
          "no directory below the site's")


FORGOTTEN = "words after the options are not read, and without -tags the run would walk the " \
    "whole site: "


class Forgotten(NamedTuple):
    label: str
    args: list
    said: str                       # the line after FORGOTTEN


@table("words without -tags", [
    Forgotten("two words", ["blue", "sky"], '"blue" "sky"; did you mean -tags "blue sky"?'),
    Forgotten("the value of a bare -safe, and the -tags after it",
              ["-safe", "false", "-tags", "x"],
              '"false" "-tags" "x"; did you mean -safe=false -tags x?'),
    Forgotten("after a lone dash", ["-", "dog"], '"-" "dog"; did you mean -tags dog?'),
    Forgotten("after a double dash", ["--", "-safe"], '"-safe"; did you mean -tags=-safe?'),
    Forgotten("a lone dash alone", ["-"],
              '"-"; give the tags with -tags, or no words to walk the whole site'),
    Forgotten("the other options kept, and what the shell would expand quoted",
              ["-site", "danbooru", "$HOME", "cat"],
              '"$HOME" "cat"; did you mean -site danbooru -tags \'$HOME cat\'?'),
    Forgotten("a control byte escaped", ["a\x1bb"],
              '"a\\x1bb"; did you mean -tags "a\\x1bb"?'),
])
def words_without_tags(ctx, row):
    """Words after the options and no -tags: the run would walk the whole site, so it is
    refused before anything is asked for or made."""
    site = ctx.site()
    site.route(kona(1), EMPTY)
    r = ctx.run(row.args, site=site)
    equal(r.rc, 2, "exit status")
    equal(r.said, [FORGOTTEN + row.said], "stderr")
    check(all(FATAL.match(ln) for ln in r.errtext.splitlines()), "unstamped stderr line")
    equal(r.out, b"", "stdout")
    equal(site.requests, [], "requests")
    check(not os.path.exists(os.path.join(ctx.home, "pictures")), "a directory was created")
