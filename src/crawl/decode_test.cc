/*
 * Checks decodePage from outside: which bodies it accepts, what each record then holds, and the
 * exact message when it refuses. Most tests are tables of bodies. Those meant to decode go through
 * decodeOk, which reports an unexpected failure and hands back the records, while tests of
 * refusals call decodePage themselves because they compare the message. The last two tests decode
 * saved pages from the directory named by TAGCRAWL_FIXTURES and are skipped when it is not set.
 */
#include "crawl/decode.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "testing/files.h"

namespace tagcrawl {
namespace {

// U+FFFD, the replacement character, as its three UTF-8 bytes.
constexpr const char* kFFFD = "\xEF\xBF\xBD";

// The check is an EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
// value. After a failed decode the caller therefore still runs, and has to check the size before
// it indexes the records.
std::vector<picture> decodeOk(const std::string& body) {
  std::vector<picture> records;
  std::string message;
  EXPECT_TRUE(decodePage(body, &records, &message)) << body << "\n" << message;
  return records;
}

// A top-level null counts as an empty listing, but a null inside the array counts as a record:
// "[{}, null, {}]" gives three, so the records keep the positions of the array's elements.
TEST(DecodeTest, RecordsAndTopLevel) {
  static const struct {
    const char* body;
    size_t count;
  } kCases[] = {
      {.body = "[]", .count = 0},
      {.body = "null", .count = 0},
      {.body = " \t\r\n[ ]\r\n ", .count = 0},
      {.body = " null\n", .count = 0},
      {.body = "[null]", .count = 1},
      {.body = "[{}, null, {}]", .count = 3},
  };
  for (const auto& c : kCases) {
    std::vector<picture> records = decodeOk(c.body);
    EXPECT_EQ(records.size(), c.count) << c.body;
    // Neither {} nor null sets anything, so both must leave the defaults. A leftover from a
    // neighbouring record would show up here.
    for (const picture& record : records) {
      EXPECT_EQ(record.FileURL, "") << c.body;
      EXPECT_EQ(record.Width, 0) << c.body;
    }
  }
}

// Each number differs from the others, so two swapped fields cannot pass unnoticed. The second
// record gives only file_url, and its Width of 0 shows that the 1920 before it does not carry
// over.
TEST(DecodeTest, AllFieldsInBodyOrder) {
  std::vector<picture> records =
      decodeOk(R"([{"file_url":"https://a/1.jpg","width":1920,"height":1080,"image_width":3,)"
               R"("image_height":4,"file_ext":"jpg","tag_string":"sky blue"},{"file_url":"b"}])");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].FileURL, "https://a/1.jpg");
  EXPECT_EQ(records[0].Width, 1920);
  EXPECT_EQ(records[0].Height, 1080);
  EXPECT_EQ(records[0].ImageWidth, 3);
  EXPECT_EQ(records[0].ImageHeight, 4);
  EXPECT_EQ(records[0].FileExt, "jpg");
  EXPECT_EQ(records[0].Tags, "sky blue");
  EXPECT_EQ(records[1].FileURL, "b");
  EXPECT_EQ(records[1].Width, 0);
}

// The post id, digest and size are taken when they hold their type (a size only when
// positive); any other value is passed over like an unknown key's and never fails the page.
TEST(DecodeTest, IdDigestAndSizeAreLenient) {
  // A row names just the fields it expects to be set; the rest fall back to what an untouched
  // record holds. In the rows with a nested "width", taking the inner value for the record's own
  // would fail the page, since "deep" is not an integer.
  static const struct {
    const char* body;
    // Empty is distinct from 0 and from negative ids, which are valid: -3 is taken.
    // 18446744073709551616 is 2^64, too large for int64_t, so it leaves the id empty instead of
    // wrapping round.
    std::optional<int64_t> id = {};
    // Any string is taken, even "short": the decoder checks neither the length nor the hex digits,
    // so code that relies on a real digest has to check for itself.
    const char* md5 = "";
    // INT64_MAX is still taken, while 9223372036854775808, one more, leaves this empty. A later
    // value that cannot be used does not erase an earlier good one: 1, then "2", then null stays
    // 1.
    std::optional<int64_t> fileSize = std::nullopt;
  } kCases[] = {
      {.body = R"([{"id":42,"md5":"0123456789abcdefABCDEF0123456789"}])",
       .id = 42,
       .md5 = "0123456789abcdefABCDEF0123456789"},
      {.body = R"([{"ID":-3,"MD5":"short"}])", .id = -3, .md5 = "short"},
      {.body = R"([{}])"},
      {.body = R"([{"id":null,"md5":null}])"},
      {.body = R"([{"id":"42","md5":42}])"},
      {.body = R"([{"id":4.2,"md5":true}])"},
      {.body = R"([{"id":1e3,"md5":["a"]}])"},
      {.body = R"([{"id":18446744073709551616,"md5":{"v":"x"}}])"},
      {.body = R"([{"id":[1,{"id":2}],"md5":false}])"},
      {.body = R"([{"id":7,"id":"x","id":null}])", .id = 7},  // what does not take writes nothing
      {.body = R"([{"id":{"width":"deep"},"width":5}])"},
      {.body = R"([{"file_size":123456}])", .fileSize = 123456},
      {.body = R"([{"FILE_SIZE":9223372036854775807}])", .fileSize = INT64_MAX},
      {.body = R"([{"file_size":1,"file_size":"2","file_size":null}])", .fileSize = 1},
      {.body = R"([{"file_size":0}])"},
      {.body = R"([{"file_size":-5}])"},
      {.body = R"([{"file_size":9223372036854775808}])"},
      {.body = R"([{"file_size":"123456"}])"},
      {.body = R"([{"file_size":1.5e3}])"},
      {.body = R"([{"file_size":[1],"width":5}])"},
  };
  for (const auto& c : kCases) {
    std::vector<picture> records = decodeOk(c.body);
    // Stops this test before records[0] is read from an empty vector.
    ASSERT_EQ(records.size(), 1u) << c.body;
    EXPECT_EQ(records[0].ID, c.id) << c.body;
    EXPECT_EQ(records[0].MD5, c.md5) << c.body;
    EXPECT_EQ(records[0].FileSize, c.fileSize) << c.body;
  }
}

// Key matching, repeated keys, nulls and skipped values, seen through Width and FileURL.
TEST(DecodeTest, KeysAndValues) {
  // For repeated keys the last value that is not null wins: 1 then 2 gives 2, but 1 then null
  // stays 1. Numbers under unknown keys are not range-checked, so 1e9999999999 passes there though
  // it would fail under "width". Near misses such as "widths" or "width " with a trailing space
  // are unknown keys.
  static const struct {
    const char* body;
    int64_t width;
    const char* fileURL = "";
  } kCases[] = {
      {.body = R"([{"WIDTH":7,"File_Url":"u"}])", .width = 7, .fileURL = "u"},
      {.body = R"([{"wi\u0064th":7}])", .width = 7},  // escapes resolve before matching
      {.body = R"([{"width":1,"Width":2}])", .width = 2},
      {.body = R"([{"width":1,"width":null}])", .width = 1},
      {.body = R"([{"file_url":"a","FILE_URL":null}])", .width = 0, .fileURL = "a"},
      {.body = R"([{"width":null,"file_url":null}])", .width = 0},
      {.body = R"([{"width":-0}])", .width = 0},
      {.body = R"([{"width":9223372036854775807}])", .width = INT64_MAX},
      {.body = R"([{"width":-9223372036854775808}])", .width = INT64_MIN},
      // Known names inside an unknown key's value belong to something else.
      {.body =
           R"([{"media_asset":{"width":"x","file_url":5,"v":[{"height":true},[[]]]},"width":3}])",
       .width = 3},
      {.body = R"([{"a":1e9999999999,"b":18446744073709551616,"c":-1.5e-400,"d":1.0,"e":true},)"
               R"({"width":4}])",
       .width = 0},
      {.body = R"([{"widths":1,"width ":2,"idth":3}])", .width = 0},
      {.body = R"([{"file_url":"a\"b\\c\/d\u00e9\ud83d\ude00\n"}])",
       .width = 0,
       .fileURL = "a\"b\\c/d\xC3\xA9\xF0\x9F\x98\x80\n"},
  };
  for (const auto& c : kCases) {
    std::vector<picture> records = decodeOk(c.body);
    // Only the first record is compared, and one row holds two records, so this asks for at least
    // one instead of exactly one. In that row the 4 of the second record must not reach the first.
    ASSERT_FALSE(records.empty()) << c.body;
    EXPECT_EQ(records[0].Width, c.width) << c.body;
    EXPECT_EQ(records[0].FileURL, c.fileURL) << c.body;
  }
}

TEST(DecodeTest, InvalidTextBecomesReplacementCharacters) {
  const std::string ffd = kFFFD;
  static const struct {
    std::string value;  // as written between the quotes
    std::string decoded;
  } kCases[] = {
      {.value = "\\ud800", .decoded = ffd},
      {.value = "\\udc00x", .decoded = ffd + "x"},
      {.value = "\\ud800\\u0041", .decoded = ffd + "A"},
      {.value = "\\uDBFF\\uDBFF\\uDFFF", .decoded = ffd + "\xF4\x8F\xBF\xBF"},
      {.value = "\\\\ud800", .decoded = "\\ud800"},  // an escaped backslash, not an escape
      {.value = "\\\\\\ud800", .decoded = "\\" + ffd},
      {.value = "a\xFF"
                "b",
       .decoded = "a" + ffd + "b"},
      {.value = "\xE2\x82", .decoded = ffd + ffd},                      // cut short
      {.value = "\xC0\xAF", .decoded = ffd + ffd},                      // overlong
      {.value = "\xED\xA0\x80", .decoded = ffd + ffd + ffd},            // encoded surrogate
      {.value = "\xF4\x90\x80\x80", .decoded = ffd + ffd + ffd + ffd},  // past U+10FFFF
      {.value = "\xE2\x82\xAC\xF0\x9F\x98\x80", .decoded = "\xE2\x82\xAC\xF0\x9F\x98\x80"},
  };
  for (const auto& c : kCases) {
    // The same text stands under a known and an unknown key, so a string that is merely skipped
    // must not fail the page for its bad bytes either.
    std::string body = "[{\"tag_string\":\"" + c.value + "\",\"x\":\"" + c.value + "\"}]";
    std::vector<picture> records = decodeOk(body);
    ASSERT_EQ(records.size(), 1u) << body;
    EXPECT_EQ(records[0].Tags, c.decoded) << body;
  }
}

// Covers both sides of the nesting bound: 100000 arrays inside an unknown key must be skipped, and
// a million must be refused with a message.
TEST(DecodeTest, DeepNestingInsideUnknownKey) {
#if defined(__SANITIZE_THREAD__)
  // GTEST_SKIP returns from the test, so nothing below it runs in such a build.
  GTEST_SKIP() << "ThreadSanitizer's shadow call stack ends long before the parser's bound";
#endif
  const size_t depth = 100000;
  std::string body =
      "[{\"deep\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"width\":5}]";
  // The width comes after the nested value, so reading 5 shows that the decoder found its place
  // again once all the brackets were closed.
  std::vector<picture> records = decodeOk(body);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Width, 5);

  // Beyond the parser's bound the page fails cleanly instead of overflowing the stack.
  std::string tooDeep = "[{\"deep\":" + std::string(1000000, '[');
  std::string message;
  // The body never closes its brackets, yet the message must speak of depth: the bound has to be
  // met before the end of the text is reached.
  EXPECT_FALSE(decodePage(tooDeep, &records, &message));
  // Only part of the message is compared, which leaves the exact bound free to change.
  EXPECT_NE(message.find("too deep"), std::string::npos) << message;
}

// A page may hold kMaxRecords records, null ones included; the decoder stops where one more
// begins, before reading the rest of the page.
TEST(DecodeTest, RecordCap) {
  // Joins n copies of the element with commas and leaves the array open, so that each row can
  // choose how the page ends.
  auto records = [](const char* element, size_t n) {
    std::string body = "[";
    for (size_t i = 0; i < n; ++i) body += i == 0 ? element : std::string(",") + element;
    return body;
  };
  const std::string kTooMany = "page holds more than 100000 records";
  // The last row shows that an element's type is judged before the cap: a 1 after 100000 records
  // is reported as no object, not as one record too many. Its offset is 1 for the bracket, 2 for
  // the first {}, 3 for each of the other 99999 and 1 for the comma: 300001.
  static const struct {
    std::string body;
    std::string message = "";  // "" when the page decodes
  } kCases[] = {
      {.body = records("{}", kMaxRecords) + "]"},
      {.body = records("null", kMaxRecords) + "]"},
      {.body = records("{}", kMaxRecords) + ",null]", .message = kTooMany},
      {.body = records("null", kMaxRecords) + ",{\"width\":1}]", .message = kTooMany},
      {.body = records("{}", kMaxRecords + 1) + ",tru",
       .message = kTooMany},  // nothing past the cap is read
      {.body = records("{}", kMaxRecords) + ",1]",
       .message = "record 100000: 1 is not an object (byte 300001)"},
  };
  for (const auto& c : kCases) {
    std::vector<picture> records;
    std::string message;
    // The bodies run to hundreds of thousands of bytes and differ at the end, so a failure prints
    // just the last 20.
    const std::string shown = c.body.substr(c.body.size() - 20);
    EXPECT_EQ(decodePage(c.body, &records, &message), c.message.empty()) << shown;
    // On success this also requires the message to stay empty.
    EXPECT_EQ(message, c.message) << shown;
    // A page over the cap yields no records at all, not the first kMaxRecords of them.
    EXPECT_EQ(records.size(), c.message.empty() ? kMaxRecords : 0) << shown;
  }
}

// Long for its table of cases, which a reader takes row by row; the steps are few.
TEST(DecodeTest, FailuresNameRecordKeyAndOffset) {
  static const struct {
    // A std::string can hold the row with a NUL byte. That row passes a length, since building
    // from the pointer alone would stop at the NUL.
    std::string body;
    std::string message;
  } kCases[] = {
      {.body = "", .message = "syntax error at byte 0: empty body"},
      {.body = "   ", .message = "syntax error at byte 3: incomplete JSON"},
      {.body = "\xEF\xBB\xBF[]", .message = "syntax error at byte 0: byte order mark"},
      {.body = "[] x", .message = "syntax error at byte 3: extra data"},
      {.body = "[][]", .message = "syntax error at byte 2: extra data"},
      {.body = "[{\"width\":1}", .message = "syntax error at byte 12: incomplete JSON"},
      {.body = "[{\"width\":1,}]", .message = "record 0: syntax error at byte 12"},
      {.body = "[{},{\"a\":[1,,2]}]", .message = "record 1: syntax error at byte 12"},
      {.body = "[{\"a\":tru}]", .message = "record 0: syntax error at byte 6"},
      {.body = std::string("[{\"a\":\"x\0\"}]", 11), .message = "record 0: syntax error at byte 8"},
      {.body = "[{\"a\":\"x\ty\"}]", .message = "record 0: syntax error at byte 8"},
      {.body = "{}", .message = "the listing: an object is not an array of records (byte 0)"},
      {.body = " 5", .message = "the listing: 5 is not an array of records (byte 1)"},
      {.body = "\"[]\"", .message = "the listing: \"[]\" is not an array of records (byte 0)"},
      {.body = "false", .message = "the listing: false is not an array of records (byte 0)"},
      {.body = "[{},1]", .message = "record 1: 1 is not an object (byte 4)"},
      {.body = "[[]]", .message = "record 0: an array is not an object (byte 1)"},
      {.body = "[ \"x\\\"\"]", .message = "record 0: \"x\\\"\" is not an object (byte 2)"},
      {.body = "[{},{},{},{\"width\":1920.0}]",
       .message = "record 3, key \"width\": 1920.0 is not an integer (byte 19)"},
      {.body = "[{\"Width\":\"1920\"}]",
       .message = "record 0, key \"Width\": \"1920\" is not an integer (byte 10)"},
      {.body = "[{\"height\":1e3}]",
       .message = "record 0, key \"height\": 1e3 is not an integer (byte 11)"},
      {.body = "[{\"height\":-0.0}]",
       .message = "record 0, key \"height\": -0.0 is not an integer (byte 11)"},
      {.body = "[{\"image_width\":9223372036854775808}]",
       .message =
           "record 0, key \"image_width\": 9223372036854775808 is out of the signed 64-bit range "
           "(byte 16)"},
      {.body = "[{\"image_height\":-9223372036854775809}]",
       .message =
           "record 0, key \"image_height\": -9223372036854775809 is out of the signed 64-bit range "
           "(byte 17)"},
      {.body = "[{\"width\":1e9999999999}]",
       .message = "record 0, key \"width\": 1e9999999999 is not an integer (byte 10)"},
      {.body = "[{\"width\":true}]",
       .message = "record 0, key \"width\": true is not an integer (byte 10)"},
      {.body = "[{\"width\":[1]}]",
       .message = "record 0, key \"width\": an array is not an integer (byte 10)"},
      {.body = "[{\"width\":{}}]",
       .message = "record 0, key \"width\": an object is not an integer (byte 10)"},
      {.body = "[{\"file_url\":5}]",
       .message = "record 0, key \"file_url\": 5 is not a string (byte 13)"},
      {.body = "[{\"file_ext\":false}]",
       .message = "record 0, key \"file_ext\": false is not a string (byte 13)"},
      {.body = "[{\"tag_string\":[]}]",
       .message = "record 0, key \"tag_string\": an array is not a string (byte 15)"},
      {.body = "[{\"tag_\\u0073tring\":{}}]",
       .message = "record 0, key \"tag_string\": an object is not a string (byte 20)"},
  };
  for (const auto& c : kCases) {
    // Starts with two records so that the last check proves decodePage empties the vector on
    // failure; with an empty one it would pass even if nothing were cleared.
    std::vector<picture> records(2);
    std::string message;
    EXPECT_FALSE(decodePage(c.body, &records, &message)) << c.body;
    EXPECT_EQ(message, c.message) << c.body;
    EXPECT_TRUE(records.empty()) << c.body;
  }
}

// Returns an empty string when no fixture directory is named, which the page tests take as the
// sign to skip.
std::string readFixture(const std::string& name) {
  const char* dir = std::getenv("TAGCRAWL_FIXTURES");
  // Has to come before dir is used: building a std::string from a null pointer is undefined.
  if (dir == nullptr || *dir == '\0') return {};
  return readFile(std::string(dir) + "/" + name);
}

TEST(DecodeTest, KonachanPage) {
  std::string body = readFixture("konachan-page.json");
  if (body.empty()) GTEST_SKIP() << "TAGCRAWL_FIXTURES does not name the fixtures";
  std::vector<picture> records = decodeOk(body);
  // Also guards the loop below, which indexes the five rows of kSizes by record number.
  ASSERT_EQ(records.size(), 5u);
  // The %20 sequences stay as they are: the decoder resolves JSON escapes but does not touch
  // percent-encoding.
  EXPECT_EQ(records[0].FileURL,
            "https://konachan.com/image/d3891da9da22247fd37e40ca92706f68/"
            "Konachan.com%20-%20408124%20aqua_eyes%20city_lights%20hatsuki_reno%20hatsune_miku%"
            "20headphones%20long_hair%20night%20skirt%20sky%20stars%20thighhighs%20twintails%"
            "20vocaloid.jpg");
  // Width and height of each record, in page order.
  const int64_t kSizes[][2] = {{3840, 2160}, {2560, 1440}, {1280, 720}, {1920, 1200}, {4000, 5000}};
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].Width, kSizes[i][0]) << i;
    EXPECT_EQ(records[i].Height, kSizes[i][1]) << i;
    // This page gives its sizes as width and height, so the image_width field keeps its default.
    EXPECT_EQ(records[i].ImageWidth, 0) << i;
    EXPECT_EQ(records[i].Tags, "") << i;  // konachan calls them "tags"
  }
  EXPECT_EQ(records[0].FileSize, 4183220);  // not jpeg_file_size nor sample_file_size
}

TEST(DecodeTest, DanbooruPage) {
  std::string body = readFixture("danbooru-page.json");
  if (body.empty()) GTEST_SKIP() << "TAGCRAWL_FIXTURES does not name the fixtures";
  std::vector<picture> records = decodeOk(body);
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0].FileURL,
            "https://cdn.donmai.us/original/39/f3/39f36986eb14866212799b3f0522ff35.jpg");
  EXPECT_EQ(records[0].FileExt, "jpg");
  // The first 25 characters are enough to show that the tags arrived, and the cut falls inside the
  // third tag.
  EXPECT_EQ(records[0].Tags.substr(0, 25), "1girl absurdres black_hai");
  // Image width and height of each record, in page order; the size check above keeps the index
  // within these five rows.
  const int64_t kSizes[][2] = {{2894, 4093}, {2480, 3508}, {800, 1131}, {1920, 1080}, {1600, 2400}};
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].Width, 0) << i;  // the variants' widths are nested, not the post's
    EXPECT_EQ(records[i].ImageWidth, kSizes[i][0]) << i;
    EXPECT_EQ(records[i].ImageHeight, kSizes[i][1]) << i;
  }
  EXPECT_EQ(records[1].FileSize, 9876543);
  EXPECT_EQ(records[3].FileExt, "mp4");
  // The page still decodes and the record keeps its place, so code that uses the records must
  // expect an empty address.
  EXPECT_EQ(records[4].FileURL, "");  // a banned post has no file address
}

}  // namespace
}  // namespace tagcrawl
