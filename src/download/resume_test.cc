#include "download/resume.h"

#include <gtest/gtest.h>

namespace tagcrawl {
namespace {

http::Response answer(long status, std::string contentRange = "",
                      std::string contentEncoding = "") {
  http::Response r;
  r.status = status;
  r.contentRange = std::move(contentRange);
  r.contentEncoding = std::move(contentEncoding);
  return r;
}

http::Response sized(http::Response r, long long contentLength) {
  r.contentLength = contentLength;
  return r;
}

http::Response validated(http::Response r, std::string etag, std::string lastModified = "") {
  r.etag = std::move(etag);
  r.lastModified = std::move(lastModified);
  return r;
}

TEST(ResumeTest, ContentRange) {
  static const struct {
    const char* value;
    uint64_t first, last;
    int64_t total;
  } cases[] = {
      {"bytes 0-9/10", 0, 9, 10},
      {"bytes 131088-199999/200000", 131088, 199999, 200000},
      {"BYTES  5-9/*", 5, 9, -1},
      {" bytes 5-9/10 ", 5, 9, 10},
  };
  for (const auto& c : cases) {
    ContentRange r;
    ASSERT_TRUE(parseContentRange(c.value, &r)) << c.value;
    EXPECT_EQ(r.first, c.first) << c.value;
    EXPECT_EQ(r.last, c.last) << c.value;
    EXPECT_EQ(r.total, c.total) << c.value;
  }
  for (const char* bad :
       {"", "bytes */10", "bytes 9-5/10", "bytes 5-10/10", "bytes 5-9", "bytes -5-9/10",
        "items 0-9/10", "bytes 0-9/10x", "bytes 0-99999999999999999999/*", "bytes=0-9/10"}) {
    ContentRange r;
    EXPECT_FALSE(parseContentRange(bad, &r)) << bad;
  }
}

TEST(ResumeTest, TheValidatorIsAStrongETagElseLastModified) {
  static const struct {
    const char* etag;
    const char* lastModified;
    const char* validator;
  } cases[] = {
      {"\"abc\"", "Sat, 19 Dec 2026 10:00:00 GMT", "\"abc\""},
      {"W/\"abc\"", "Sat, 19 Dec 2026 10:00:00 GMT", "Sat, 19 Dec 2026 10:00:00 GMT"},
      {"W/\"abc\"", "", ""},
      {"abc", "", ""},  // not a quoted string: not an ETag to send back
      {"", "Sat, 19 Dec 2026 10:00:00 GMT", "Sat, 19 Dec 2026 10:00:00 GMT"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    http::Response r;
    r.etag = c.etag;
    r.lastModified = c.lastModified;
    EXPECT_EQ(chooseValidator(r), c.validator) << c.etag << " / " << c.lastModified;
  }
}

TEST(ResumeTest, WhatIsWorthResuming) {
  EXPECT_TRUE(worthResuming(10, true, "\"e\"", false));
  EXPECT_TRUE(worthResuming(10, true, "", true));
  EXPECT_FALSE(worthResuming(10, true, "", false));  // nothing would tell a changed file
  EXPECT_FALSE(worthResuming(0, true, "\"e\"", true));
  EXPECT_FALSE(worthResuming(10, false, "\"e\"", true));  // decoded bytes: no range of them
  EXPECT_EQ(rangeHeaders(131088, "\"e\""),
            (std::vector<std::string>{"Range: bytes=131088-", "If-Range: \"e\""}));
  EXPECT_EQ(rangeHeaders(7, ""), (std::vector<std::string>{"Range: bytes=7-"}));
}

TEST(ResumeTest, AnAnswerToARangedRequest) {
  const char* date = "Sat, 19 Dec 2026 10:00:00 GMT";
  const http::Response rest = answer(206, "bytes 100-199/200");
  static const struct {
    const char* label;
    http::Response response;
    int64_t total;     // of the first answer; -1: not known
    const char* sent;  // the If-Range sent
    RangedAnswer verdict;
    const char* cause;
  } cases[] = {
      {"the rest", rest, 200, "", RangedAnswer::kAppend, ""},
      {"the rest, total not known before", rest, -1, "", RangedAnswer::kAppend, ""},
      {"the rest, total not told", answer(206, "bytes 100-199/*"), 200, "", RangedAnswer::kAppend,
       ""},
      {"neither total known", answer(206, "bytes 100-149/*"), -1, "", RangedAnswer::kAppend, ""},
      {"identity coding", answer(206, "bytes 100-199/200", "identity"), 200, "",
       RangedAnswer::kAppend, ""},
      {"a Content-Length that fits", sized(rest, 100), 200, "", RangedAnswer::kAppend, ""},
      {"the ETag asked for", validated(rest, "\"v1\""), 200, "\"v1\"", RangedAnswer::kAppend, ""},
      {"a weak ETag says nothing", validated(rest, "W/\"v2\""), 200, "\"v1\"",
       RangedAnswer::kAppend, ""},
      {"an ETag when a date was asked for", validated(rest, "\"v2\"", date), 200, date,
       RangedAnswer::kAppend, ""},
      {"a date when an ETag was asked for", validated(rest, "", "Sun, 20 Dec 2026 10:00:00 GMT"),
       200, "\"v1\"", RangedAnswer::kAppend, ""},
      {"an ETag when none was asked for", validated(rest, "\"v2\""), 200, "", RangedAnswer::kAppend,
       ""},
      {"range ignored", answer(200), 200, "", RangedAnswer::kStartOver, ""},
      {"not satisfiable", answer(416, "bytes */200"), 200, "", RangedAnswer::kRefused, ""},
      {"a refusal", answer(503), 200, "", RangedAnswer::kRefused, ""},
      {"from the wrong byte", answer(206, "bytes 0-199/200"), 200, "", RangedAnswer::kWrongRange,
       "206 from byte 0, asked from 100"},
      {"another total", answer(206, "bytes 100-299/300"), 200, "", RangedAnswer::kWrongRange,
       "206 of 300 bytes in all, expected 200"},
      {"not to the end", answer(206, "bytes 100-149/200"), 200, "", RangedAnswer::kWrongRange,
       "206 ending at byte 149 of 200"},
      {"past the first length, total not told", answer(206, "bytes 100-299/*"), 200, "",
       RangedAnswer::kWrongRange, "206 ending at byte 299 of 200"},
      {"short of the first length, total not told", answer(206, "bytes 100-149/*"), 200, "",
       RangedAnswer::kWrongRange, "206 ending at byte 149 of 200"},
      {"a shorter Content-Length", sized(rest, 99), 200, "", RangedAnswer::kWrongRange,
       "206 with Content-Length 99 for bytes 100-199"},
      {"a longer Content-Length", sized(rest, 101), -1, "", RangedAnswer::kWrongRange,
       "206 with Content-Length 101 for bytes 100-199"},
      {"another ETag", validated(rest, " \"v2\" "), 200, "\"v1\"", RangedAnswer::kWrongRange,
       "206 of ETag \"v2\", asked for \"v1\""},
      {"another date", validated(rest, "", "Sun, 20 Dec 2026 10:00:00 GMT"), 200, date,
       RangedAnswer::kWrongRange,
       "206 of Last-Modified Sun, 20 Dec 2026 10:00:00 GMT, asked for Sat, 19 Dec 2026 "
       "10:00:00 GMT"},
      {"no Content-Range", answer(206), 200, "", RangedAnswer::kWrongRange,
       "206 with Content-Range \"\""},
      {"coded", answer(206, "bytes 100-199/200", "gzip"), 200, "", RangedAnswer::kWrongRange,
       "206 with Content-Encoding \"gzip\""},
  };
  for (const auto& c : cases) {
    std::string cause;
    EXPECT_EQ(judgeRangedAnswer(c.response, 100, c.total, c.sent, &cause), c.verdict) << c.label;
    EXPECT_EQ(cause, c.cause) << c.label;
  }
}

// A 206's body that went on must bring exactly the bytes its Content-Range gives.
TEST(ResumeTest, ARangedBodyFitsItsContentRange) {
  static const struct {
    uint64_t received;
    bool complete;
    const char* misfit;
  } cases[] = {
      {100, true, ""},
      {100, false, ""},
      {40, false, ""},  // more may come
      {40, true, "206 body of 40 bytes for bytes 100-199"},
      {0, true, "206 body of 0 bytes for bytes 100-199"},
      {101, false, "206 body longer than bytes 100-199"},
      {101, true, "206 body longer than bytes 100-199"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rangedBodyMisfit(100, 100, c.received, c.complete), c.misfit)
        << c.received << (c.complete ? " complete" : " so far");
  }
}

}  // namespace
}  // namespace tagcrawl
