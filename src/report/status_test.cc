#include "report/status.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace tagcrawl {
namespace {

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

TEST(StatusTest, TextSaysWhatTheRunWaitsFor) {
  StatusView plain = pageView();
  StatusView waiting = pageView();
  waiting.waiting = 2;
  StatusView pausing = pageView();
  pausing.pausing = true;
  StatusView retry;
  retry.retryPage = 1;
  retry.attempt = 3;
  retry.attempts = 8;
  retry.cause = "Could not resolve host: konachan.com";
  retry.secondsLeft = 4;
  StatusView asking = retry;
  asking.secondsLeft = 0;
  StatusView retryAfterPages = retry;  // the retry, not the last page's figures, is shown
  retryAfterPages.page = 7;
  StatusView first;  // the first request is out
  first.askingPage = 1;
  first.askingSeconds = 4;
  StatusView nextPage = pageView();  // the next page's request is out: its wait is shown
  nextPage.askingPage = 3;
  nextPage.askingSeconds = 0;
  StatusView askingAgain = retry;  // the fourth attempt is out
  askingAgain.askingPage = 1;
  askingAgain.askingSeconds = 12;
  StatusView rateUnknown = pageView();
  rateUnknown.rateKnown = false;
  struct {
    const char* name;
    StatusView view;
    std::string want;
  } cases[] = {
      {"figures", plain, "page 2: 3 stored, 0 present, 1 given up of 5; 1.2 MiB, 300.0 KiB/s"},
      {"pictures waiting", waiting,
       "page 2: 3 stored, 0 present, 1 given up of 5; 1.2 MiB, 300.0 KiB/s, 2 waiting to be "
       "tried again"},
      {"pause between pages", pausing,
       "page 2: 3 stored, 0 present, 1 given up of 5; 1.2 MiB, 300.0 KiB/s, pausing"},
      {"listing retry counting down", retry,
       "page 1: attempt 3 of 8 failed: Could not resolve host: konachan.com; again in 4 s"},
      {"listing retry under way", asking,
       "page 1: attempt 3 of 8 failed: Could not resolve host: konachan.com; asking again"},
      {"listing retry after pages", retryAfterPages,
       "page 1: attempt 3 of 8 failed: Could not resolve host: konachan.com; again in 4 s"},
      {"first listing request out", first, "page 1: asking the site, 4 s"},
      {"next listing request out", nextPage, "page 3: asking the site, 0 s"},
      {"listing asked again", askingAgain, "page 1: asking the site, attempt 4 of 8, 12 s"},
      {"no rate before a second of figures", rateUnknown,
       "page 2: 3 stored, 0 present, 1 given up of 5; 1.2 MiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(statusText(c.view), c.want) << c.name;
}

TEST(StatusTest, SummarySaysWhatTheRunKeptAndWhetherARerunHelps) {
  const Summary plain{
      .pages = 2, .stored = 3, .bytes = 1258291, .elapsed = std::chrono::seconds(5)};
  auto with = [&](auto change) {
    Summary s = plain;
    change(s);
    return s;
  };
  const std::string head = "tagcrawl: 2 pages walked, 3 pictures stored, none present, ";
  struct {
    const char* name;
    Summary summary;
    std::string want;
  } cases[] = {
      {"all stored", plain, head + "none given up, 1.2 MiB in 5s"},
      {"one post without a file address", with([](Summary& s) { s.withoutFile = 1; }),
       head + "none given up, 1 post without a file address, 1.2 MiB in 5s"},
      {"posts an account may see", with([](Summary& s) {
         s.withoutFile = 4;
         s.accountMaySee = true;
       }),
       head + "none given up, 4 posts without a file address (an account may see them), 1.2 MiB "
              "in 5s"},
      {"given up for good: no hint", with([](Summary& s) { s.givenUp = 2; }),
       head + "2 given up, 1.2 MiB in 5s"},
      {"given up for now: the hint", with([](Summary& s) {
         s.givenUp = 2;
         s.givenUpForNow = 1;
       }),
       head + "2 given up, 1.2 MiB in 5s; run the same command again to retry them"},
      {"one partial file kept", with([](Summary& s) { s.keptPartialFiles = 1; }),
       head + "none given up, 1.2 MiB in 5s; 1 partial file kept for the next run"},
      {"everything", with([](Summary& s) {
         s.givenUp = 1;
         s.givenUpForNow = 1;
         s.withoutFile = 2;
         s.keptPartialFiles = 3;
       }),
       head + "1 given up, 2 posts without a file address, 1.2 MiB in 5s; 3 partial files kept "
              "for the next run; run the same command again to retry them"},
  };
  for (const auto& c : cases) EXPECT_EQ(summaryText(c.summary), c.want) << c.name;
}

TEST(StatusTest, CutKeepsClearOfTheLastColumnAndKeepsCharactersWhole) {
  struct {
    std::string line;
    int columns;
    std::string want;
  } cases[] = {
      {"page 1: 3 stored", 0, "page 1: 3 stored"},  // width unknown
      {"page 1: 3 stored", 80, "page 1: 3 stored"},
      {"page 1: 3 stored", 17, "page 1: 3 stored"},
      {"page 1: 3 stored", 16, "page 1: 3 store"},
      {"page 1: 3 stored", 10, "page 1: 3"},
      {"page 1: 3 stored", 1, ""},
      {"", 20, ""},
      {"caf\xc3\xa9 \xe2\x82\xac!", 7, "caf\xc3\xa9 \xe2\x82\xac"},  // 7 characters, 10 bytes
      {"caf\xc3\xa9 \xe2\x82\xac!", 5, "caf\xc3\xa9"},
      {"caf\xc3\xa9 \xe2\x82\xac!", 4, "caf"},
      // Wide characters take two columns and are never cut in half.
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e ok", 7, "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"},
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e ok", 6, "\xe6\x97\xa5\xe6\x9c\xac"},
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e ok", 9, "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e o"},
      {"a\xf0\x9f\x98\x80"
       "b",
       3, "a"},
      // A combining mark takes none and stays with its letter.
      {"e\xcc\x81"
       "e\xcc\x81"
       "x",
       3,
       "e\xcc\x81"
       "e\xcc\x81"},
      {"e\xcc\x81"
       "x",
       2, "e\xcc\x81"},
      // A byte of no sequence counts one.
      {"\xff\xff"
       "abc",
       4,
       "\xff\xff"
       "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cutToWidth(c.line, c.columns), c.want) << c.line << " at " << c.columns;
  }
}

}  // namespace
}  // namespace tagcrawl
