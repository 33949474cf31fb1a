/*
 * Pins down the exact wording of statusText and summaryText and the cutting done by cutToWidth.
 * The three tests work alike: a table pairs an input with the full string expected, and a loop
 * compares them with EXPECT_EQ, which lets later rows run after one fails. Inputs for the two
 * texts start from a shared baseline and change a few fields, so a row shows which field brings in
 * which phrase. No state passes between the tests, so they can run in any order.
 */
#include "report/status.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace tagcrawl {
namespace {

// Baseline of a page in progress. The byte figures are chosen for their rounding: 1258291 /
// 1048576 is just under 1.2 and shows as "1.2 MiB", while 307200 / 1024 is exactly 300 and shows
// as "300.0 KiB/s". Changing a value here changes the text expected in several rows.
StatusView pageView() {
  StatusView v;
  v.page = 2;
  v.stored = 3;
  v.givenUp = 1;
  v.selected = 5;
  v.bytes = 1258291;
  v.rate = 307200;
  v.rateKnown = true;
  return v;
}

// Long for its table of cases, which a reader takes row by row; the steps are few.
TEST(StatusTest, TextSaysWhatTheRunWaitsFor) {
  StatusView plain = pageView();
  StatusView waiting = pageView();
  waiting.waiting = 2;
  StatusView pausing = pageView();
  pausing.pausing = true;
  // Starts from an empty view, not pageView(), so the retry text is shown to need none of the
  // picture figures.
  StatusView retry;
  retry.retryPage = 1;
  retry.attempt = 3;
  retry.attempts = 8;
  retry.cause = "Could not resolve host: konachan.com";
  retry.secondsLeft = 4;
  StatusView asking = retry;
  // At zero the countdown gives way to "asking again"; "again in 0 s" must not appear.
  asking.secondsLeft = 0;
  StatusView retryAfterPages = retry;  // the retry, not the last page's figures, is shown
  retryAfterPages.page = 7;
  StatusView first;  // the first request is out
  first.askingPage = 1;
  first.askingSeconds = 4;
  StatusView nextPage = pageView();  // the next page's request is out: its wait is shown
  nextPage.askingPage = 3;
  // Zero seconds is still printed as "0 s": the page number, not the time waited, marks a request
  // as out.
  nextPage.askingSeconds = 0;
  StatusView askingAgain = retry;  // the fourth attempt is out
  askingAgain.askingPage = 1;
  // The view still holds attempt = 3, the one that failed, so the text names 3 + 1 = 4 of 8. In
  // `first` the attempt fields keep their defaults and that part is left out.
  askingAgain.askingSeconds = 12;
  StatusView rateUnknown = pageView();
  // The rate itself stays at 307200, which proves that the flag alone drops it from the text.
  rateUnknown.rateKnown = false;
  struct {
    const char* name;
    StatusView view;
    std::string want;
  } cases[] = {
      {.name = "figures",
       .view = plain,
       .want = "page 2: 3 stored, 0 present, 1 given up of 5; 1.2 MiB, 300.0 KiB/s"},
      {.name = "pictures waiting",
       .view = waiting,
       .want =
           "page 2: 3 stored, 0 present, 1 given up of 5; 1.2 MiB, 300.0 KiB/s, 2 waiting to be "
           "tried again"},
      {.name = "pause between pages",
       .view = pausing,
       .want = "page 2: 3 stored, 0 present, 1 given up of 5; 1.2 MiB, 300.0 KiB/s, pausing"},
      {.name = "listing retry counting down",
       .view = retry,
       .want = "page 1: attempt 3 of 8 failed: Could not resolve host: konachan.com; again in 4 s"},
      {.name = "listing retry under way",
       .view = asking,
       .want = "page 1: attempt 3 of 8 failed: Could not resolve host: konachan.com; asking again"},
      {.name = "listing retry after pages",
       .view = retryAfterPages,
       .want = "page 1: attempt 3 of 8 failed: Could not resolve host: konachan.com; again in 4 s"},
      {.name = "first listing request out", .view = first, .want = "page 1: asking the site, 4 s"},
      {.name = "next listing request out",
       .view = nextPage,
       .want = "page 3: asking the site, 0 s"},
      {.name = "listing asked again",
       .view = askingAgain,
       .want = "page 1: asking the site, attempt 4 of 8, 12 s"},
      {.name = "no rate before a second of figures",
       .view = rateUnknown,
       .want = "page 2: 3 stored, 0 present, 1 given up of 5; 1.2 MiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(statusText(c.view), c.want) << c.name;
}

TEST(StatusTest, SummarySaysWhatTheRunKeptAndWhetherARerunHelps) {
  const Summary plain{
      .pages = 2, .stored = 3, .bytes = 1258291, .elapsed = std::chrono::seconds(5)};
  // Returns a changed copy and leaves `plain` as it is, so no row inherits another row's changes.
  auto with = [&](auto change) {
    Summary s = plain;
    change(s);
    return s;
  };
  // The opening shared by most rows. Rows that change the page count, the copied count or the
  // interruption alter this part and spell out their whole text.
  const std::string head = "tagcrawl: 2 pages walked, 3 pictures stored, none present, ";
  struct {
    const char* name;
    Summary summary;
    std::string want;
  } cases[] = {
      {.name = "all stored", .summary = plain, .want = head + "none given up, 1.2 MiB in 5s"},
      {.name = "one post without a file address",
       .summary = with([](Summary& s) { s.withoutFile = 1; }),
       .want = head + "none given up, 1 post without a file address, 1.2 MiB in 5s"},
      {.name = "posts an account may see",
       .summary = with([](Summary& s) {
         s.withoutFile = 4;
         s.accountMaySee = true;
       }),
       .want = head +
               "none given up, 4 posts without a file address (an account may see them), 1.2 MiB "
               "in 5s"},
      {.name = "given up for good: no hint",
       .summary = with([](Summary& s) { s.givenUp = 2; }),
       .want = head + "2 given up, 1.2 MiB in 5s"},
      {.name = "given up for now: the hint",
       .summary = with([](Summary& s) {
         // Those given up for now are counted within givenUp: the text says 2, not 3, and one of
         // them is enough to bring the hint.
         s.givenUp = 2;
         s.givenUpForNow = 1;
       }),
       .want = head + "2 given up, 1.2 MiB in 5s; run the same command again to retry them"},
      {.name = "pictures copied from other queries",
       .summary = with([](Summary& s) { s.copied = 2; }),
       .want = "tagcrawl: 2 pages walked, 3 pictures stored (2 copied from other queries), none "
               "present, none given up, 1.2 MiB in 5s"},
      {.name = "one partial file kept",
       .summary = with([](Summary& s) { s.partialFilesLeft = 1; }),
       .want = head + "none given up, 1.2 MiB in 5s; 1 partial file kept for the next run"},
      {.name = "interrupted: where, and how to go on instead of the hint to retry",
       .summary = with([](Summary& s) {
         s.pages = 1;
         s.givenUp = 1;
         s.givenUpForNow = 1;
         s.partialFilesLeft = 2;
         // The interruption names page 2 while one page counts as walked. It also changes the
         // ending from "to retry them" to "to go on", although givenUpForNow is set.
         s.interruptedOn = 2;
       }),
       .want = "tagcrawl: interrupted on page 2: 1 page walked, 3 pictures stored, none present, 1 "
               "given up, 1.2 MiB in 5s; 2 partial files kept for the next run; run the same "
               "command again to go on"},
      {.name = "everything",
       .summary = with([](Summary& s) {
         // Fixes the order of the optional parts when they meet: given up, posts without a file,
         // size and time, partial files, then the hint.
         s.givenUp = 1;
         s.givenUpForNow = 1;
         s.withoutFile = 2;
         s.partialFilesLeft = 3;
       }),
       .want = head +
               "1 given up, 2 posts without a file address, 1.2 MiB in 5s; 3 partial files kept "
               "for the next run; run the same command again to retry them"},
  };
  for (const auto& c : cases) EXPECT_EQ(summaryText(c.summary), c.want) << c.name;
}

// Long for its table of cases, which a reader takes row by row; the steps are few.
TEST(StatusTest, CutKeepsClearOfTheLastColumnAndKeepsCharactersWhole) {
  struct {
    // Some literals are split after a hex escape because the escape takes in as many hex digits as
    // follow: "\x81e" would be read as one escape, not as a byte and the letter e.
    std::string line;
    // A known width leaves its last column free, so the result takes at most columns - 1. The
    // 16-column line fits whole at 17, loses its last letter at 16 and is empty at 1. With "a", a
    // two-column character and "b" at 3, two columns are usable: the wide one would need a third,
    // and the cut ends there instead of skipping ahead to "b".
    int columns;
    // Rows that expect an empty result leave this out.
    std::string want = "";
  } cases[] = {
      {.line = "page 1: 3 stored", .columns = 0, .want = "page 1: 3 stored"},  // width unknown
      {.line = "page 1: 3 stored", .columns = 80, .want = "page 1: 3 stored"},
      {.line = "page 1: 3 stored", .columns = 17, .want = "page 1: 3 stored"},
      {.line = "page 1: 3 stored", .columns = 16, .want = "page 1: 3 store"},
      {.line = "page 1: 3 stored", .columns = 10, .want = "page 1: 3"},
      {.line = "page 1: 3 stored", .columns = 1},
      {.line = "", .columns = 20},
      {.line = "caf\xc3\xa9 \xe2\x82\xac!",
       .columns = 7,
       .want = "caf\xc3\xa9 \xe2\x82\xac"},  // 7 characters, 10 bytes
      {.line = "caf\xc3\xa9 \xe2\x82\xac!", .columns = 5, .want = "caf\xc3\xa9"},
      {.line = "caf\xc3\xa9 \xe2\x82\xac!", .columns = 4, .want = "caf"},
      // Wide characters take two columns and are never cut in half.
      {.line = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e ok",
       .columns = 7,
       .want = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"},
      {.line = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e ok",
       .columns = 6,
       .want = "\xe6\x97\xa5\xe6\x9c\xac"},
      {.line = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e ok",
       .columns = 9,
       .want = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e o"},
      {.line = "a\xf0\x9f\x98\x80"
               "b",
       .columns = 3,
       .want = "a"},
      // A combining mark takes none and stays with its letter.
      {.line = "e\xcc\x81"
               "e\xcc\x81"
               "x",
       .columns = 3,
       .want = "e\xcc\x81"
               "e\xcc\x81"},
      {.line = "e\xcc\x81"
               "x",
       .columns = 2,
       .want = "e\xcc\x81"},
      // A byte of no sequence counts one.
      {.line = "\xff\xff"
               "abc",
       .columns = 4,
       .want = "\xff\xff"
               "a"},
  };
  for (const auto& c : cases) {
    // The rows have no names, so the line and the width identify a failing one.
    EXPECT_EQ(cutToWidth(c.line, c.columns), c.want) << c.line << " at " << c.columns;
  }
}

}  // namespace
}  // namespace tagcrawl
