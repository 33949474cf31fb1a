/*
 * Checks the decisions behind resuming a broken-off download, using hand-built responses and no
 * network. The tests follow the course of a resume: reading a Content-Range, choosing the
 * validator to send back, deciding whether the bytes held are worth going on from, building the
 * request headers, judging the answer, and checking the length of the body. Three small builders
 * make the responses. Most tests walk a table of cases and print the failing row's value or label.
 * Messages are compared word for word, so rewording one in the code under test breaks a row here.
 */
#include "download/resume.h"

#include <gtest/gtest.h>

namespace tagcrawl {
namespace {

// An empty string stands for a header the response did not carry. Fields not named here keep what
// http::Response gives them, so a row shows just what matters to it.
http::Response answer(long status, std::string contentRange = "",
                      std::string contentEncoding = "") {
  http::Response r;
  r.status = status;
  r.contentRange = std::move(contentRange);
  r.contentEncoding = std::move(contentEncoding);
  return r;
}

// Takes the response by value, as validated does, so a shared base such as `rest` can be varied
// row by row without being changed itself.
http::Response sized(http::Response r, long long contentLength) {
  r.contentLength = contentLength;
  return r;
}

// Sets both validators at once: leaving out lastModified empties that field even if the response
// passed in had one.
http::Response validated(http::Response r, std::string etag, std::string lastModified = "") {
  r.etag = std::move(etag);
  r.lastModified = std::move(lastModified);
  return r;
}

TEST(ResumeTest, ContentRange) {
  static const struct {
    const char* value;
    uint64_t first, last;
    // Signed, unlike first and last, because -1 stands for a total given as "*".
    int64_t total;
  } cases[] = {
      {.value = "bytes 0-9/10", .first = 0, .last = 9, .total = 10},
      {.value = "bytes 131088-199999/200000", .first = 131088, .last = 199999, .total = 200000},
      {.value = "BYTES  5-9/*", .first = 5, .last = 9, .total = -1},
      {.value = " bytes 5-9/10 ", .first = 5, .last = 9, .total = 10},
  };
  for (const auto& c : cases) {
    ContentRange r;
    // An assertion, not an expectation: after a failed parse the fields of `r` would mean nothing,
    // so the test stops here.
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

// A weak ETag, marked W/, does not promise identical bytes, so it cannot vouch for joining two
// halves of a file; the date is taken instead, or nothing when there is none. A strong ETag keeps
// its quotes, since it is sent back as it came.
TEST(ResumeTest, TheValidatorIsAStrongETagElseLastModified) {
  static const struct {
    const char* etag;
    const char* lastModified;
    const char* validator;
  } cases[] = {
      {.etag = "\"abc\"", .lastModified = "Sat, 19 Dec 2026 10:00:00 GMT", .validator = "\"abc\""},
      {.etag = "W/\"abc\"",
       .lastModified = "Sat, 19 Dec 2026 10:00:00 GMT",
       .validator = "Sat, 19 Dec 2026 10:00:00 GMT"},
      {.etag = "W/\"abc\"", .lastModified = "", .validator = ""},
      {.etag = "abc",
       .lastModified = "",
       .validator = ""},  // not a quoted string: not an ETag to send back
      {.etag = "",
       .lastModified = "Sat, 19 Dec 2026 10:00:00 GMT",
       .validator = "Sat, 19 Dec 2026 10:00:00 GMT"},
      {.etag = "", .lastModified = "", .validator = ""},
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
  // With an empty validator the last argument alone can make resuming worthwhile; the next line
  // shows that one of the two is needed.
  EXPECT_TRUE(worthResuming(10, true, "", true));
  EXPECT_FALSE(worthResuming(10, true, "", false));  // nothing would tell a changed file
  // With no bytes held there is nothing to go on from, however good the other arguments are.
  EXPECT_FALSE(worthResuming(0, true, "\"e\"", true));
  EXPECT_FALSE(worthResuming(10, false, "\"e\"", true));  // decoded bytes: no range of them
  // Bytes are numbered from 0, so 131088 bytes held are 0 to 131087 and the next one wanted is
  // 131088. The open end asks for all that remains.
  EXPECT_EQ(rangeHeaders(131088, "\"e\""),
            (std::vector<std::string>{"Range: bytes=131088-", "If-Range: \"e\""}));
  // Without a validator If-Range is left out altogether, not sent empty.
  EXPECT_EQ(rangeHeaders(7, ""), (std::vector<std::string>{"Range: bytes=7-"}));
}

TEST(ResumeTest, AnAnswerToARangedRequest) {
  const char* date = "Sat, 19 Dec 2026 10:00:00 GMT";
  // The fitting answer when 100 of 200 bytes are held; many rows below vary it in one respect.
  const http::Response rest = answer(206, "bytes 100-199/200");
  static const struct {
    const char* label;
    http::Response response;
    int64_t total;     // of the first answer; -1: not known
    const char* sent;  // the If-Range sent
    // In these rows only a 206 is appended or found to be a wrong range; a 200 starts over, and
    // 416 and 503 are refusals.
    RangedAnswer verdict;
    // Filled only for kWrongRange; the other verdicts must leave it empty.
    const char* cause;
  } cases[] = {
      {.label = "the rest",
       .response = rest,
       .total = 200,
       .sent = "",
       .verdict = RangedAnswer::kAppend,
       .cause = ""},
      {.label = "the rest, total not known before",
       .response = rest,
       .total = -1,
       .sent = "",
       .verdict = RangedAnswer::kAppend,
       .cause = ""},
      {.label = "the rest, total not told",
       .response = answer(206, "bytes 100-199/*"),
       .total = 200,
       .sent = "",
       .verdict = RangedAnswer::kAppend,
       .cause = ""},
      {.label = "neither total known",
       .response = answer(206, "bytes 100-149/*"),
       .total = -1,
       .sent = "",
       .verdict = RangedAnswer::kAppend,
       .cause = ""},
      {.label = "identity coding",
       .response = answer(206, "bytes 100-199/200", "identity"),
       .total = 200,
       .sent = "",
       .verdict = RangedAnswer::kAppend,
       .cause = ""},
      {.label = "a Content-Length that fits",
       .response = sized(rest, 100),
       .total = 200,
       .sent = "",
       .verdict = RangedAnswer::kAppend,
       .cause = ""},
      {.label = "the ETag asked for",
       .response = validated(rest, "\"v1\""),
       .total = 200,
       .sent = "\"v1\"",
       .verdict = RangedAnswer::kAppend,
       .cause = ""},
      {.label = "a weak ETag says nothing",
       .response = validated(rest, "W/\"v2\""),
       .total = 200,
       .sent = "\"v1\"",
       .verdict = RangedAnswer::kAppend,
       .cause = ""},
      {.label = "an ETag when a date was asked for",
       .response = validated(rest, "\"v2\"", date),
       .total = 200,
       .sent = date,
       .verdict = RangedAnswer::kAppend,
       .cause = ""},
      {.label = "a date when an ETag was asked for",
       .response = validated(rest, "", "Sun, 20 Dec 2026 10:00:00 GMT"),
       .total = 200,
       .sent = "\"v1\"",
       .verdict = RangedAnswer::kAppend,
       .cause = ""},
      {.label = "an ETag when none was asked for",
       .response = validated(rest, "\"v2\""),
       .total = 200,
       .sent = "",
       .verdict = RangedAnswer::kAppend,
       .cause = ""},
      {.label = "range ignored",
       .response = answer(200),
       .total = 200,
       .sent = "",
       .verdict = RangedAnswer::kStartOver,
       .cause = ""},
      {.label = "not satisfiable",
       .response = answer(416, "bytes */200"),
       .total = 200,
       .sent = "",
       .verdict = RangedAnswer::kRefused,
       .cause = ""},
      {.label = "a refusal",
       .response = answer(503),
       .total = 200,
       .sent = "",
       .verdict = RangedAnswer::kRefused,
       .cause = ""},
      {.label = "from the wrong byte",
       .response = answer(206, "bytes 0-199/200"),
       .total = 200,
       .sent = "",
       .verdict = RangedAnswer::kWrongRange,
       .cause = "206 from byte 0, asked from 100"},
      {.label = "another total",
       .response = answer(206, "bytes 100-299/300"),
       .total = 200,
       .sent = "",
       .verdict = RangedAnswer::kWrongRange,
       .cause = "206 of 300 bytes in all, expected 200"},
      {.label = "not to the end",
       .response = answer(206, "bytes 100-149/200"),
       .total = 200,
       .sent = "",
       .verdict = RangedAnswer::kWrongRange,
       .cause = "206 ending at byte 149 of 200"},
      {.label = "past the first length, total not told",
       .response = answer(206, "bytes 100-299/*"),
       .total = 200,
       .sent = "",
       .verdict = RangedAnswer::kWrongRange,
       .cause = "206 ending at byte 299 of 200"},
      {.label = "short of the first length, total not told",
       .response = answer(206, "bytes 100-149/*"),
       .total = 200,
       .sent = "",
       .verdict = RangedAnswer::kWrongRange,
       .cause = "206 ending at byte 149 of 200"},
      {.label = "a shorter Content-Length",
       .response = sized(rest, 99),
       .total = 200,
       .sent = "",
       .verdict = RangedAnswer::kWrongRange,
       .cause = "206 with Content-Length 99 for bytes 100-199"},
      {.label = "a longer Content-Length",
       .response = sized(rest, 101),
       .total = -1,
       .sent = "",
       .verdict = RangedAnswer::kWrongRange,
       .cause = "206 with Content-Length 101 for bytes 100-199"},
      {.label = "another ETag",
       .response = validated(rest, " \"v2\" "),
       .total = 200,
       .sent = "\"v1\"",
       .verdict = RangedAnswer::kWrongRange,
       .cause = "206 of ETag \"v2\", asked for \"v1\""},
      {.label = "another date",
       .response = validated(rest, "", "Sun, 20 Dec 2026 10:00:00 GMT"),
       .total = 200,
       .sent = date,
       .verdict = RangedAnswer::kWrongRange,
       .cause = "206 of Last-Modified Sun, 20 Dec 2026 10:00:00 GMT, asked for Sat, 19 Dec 2026 "
                "10:00:00 GMT"},
      {.label = "no Content-Range",
       .response = answer(206),
       .total = 200,
       .sent = "",
       .verdict = RangedAnswer::kWrongRange,
       .cause = "206 with Content-Range \"\""},
      {.label = "coded",
       .response = answer(206, "bytes 100-199/200", "gzip"),
       .total = 200,
       .sent = "",
       .verdict = RangedAnswer::kWrongRange,
       .cause = "206 with Content-Encoding \"gzip\""},
  };
  for (const auto& c : cases) {
    // Fresh for each row, so that a message left by one row cannot pass or fail the next.
    std::string cause;
    EXPECT_EQ(judgeRangedAnswer(c.response, 100, c.total, c.sent, &cause), c.verdict) << c.label;
    EXPECT_EQ(cause, c.cause) << c.label;
  }
}

// A 206's body that went on must bring exactly the bytes its Content-Range gives.
TEST(ResumeTest, ARangedBodyFitsItsContentRange) {
  static const struct {
    uint64_t received;
    // Too few bytes are a misfit only once this is true; one byte too many is a misfit at once.
    bool complete;
    const char* misfit;
  } cases[] = {
      {.received = 100, .complete = true, .misfit = ""},
      {.received = 100, .complete = false, .misfit = ""},
      {.received = 40, .complete = false, .misfit = ""},  // more may come
      {.received = 40, .complete = true, .misfit = "206 body of 40 bytes for bytes 100-199"},
      {.received = 0, .complete = true, .misfit = "206 body of 0 bytes for bytes 100-199"},
      {.received = 101, .complete = false, .misfit = "206 body longer than bytes 100-199"},
      {.received = 101, .complete = true, .misfit = "206 body longer than bytes 100-199"},
  };
  for (const auto& c : cases) {
    // The range starts at byte 100 and is 100 bytes long, so its last byte is 100 + 100 - 1 = 199,
    // as the messages say.
    EXPECT_EQ(rangedBodyMisfit(100, 100, c.received, c.complete), c.misfit)
        << c.received << (c.complete ? " complete" : " so far");
  }
}

}  // namespace
}  // namespace tagcrawl
