#include "report/status.h"

#include <gtest/gtest.h>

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
  };
  for (const auto& c : cases) EXPECT_EQ(statusText(c.view), c.want) << c.name;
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
