#include "crawl/decode.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "testing/files.h"

namespace tagcrawl {
namespace {

constexpr const char* kFFFD = "\xEF\xBF\xBD";

std::vector<picture> decodeOk(const std::string& body) {
  std::vector<picture> records;
  std::string message;
  EXPECT_TRUE(decodePage(body, &records, &message)) << body << "\n" << message;
  return records;
}

TEST(DecodeTest, RecordsAndTopLevel) {
  static const struct {
    const char* body;
    size_t count;
  } kCases[] = {
      {"[]", 0},      {"null", 0},   {" \t\r\n[ ]\r\n ", 0},
      {" null\n", 0}, {"[null]", 1}, {"[{}, null, {}]", 3},
  };
  for (const auto& c : kCases) {
    std::vector<picture> records = decodeOk(c.body);
    EXPECT_EQ(records.size(), c.count) << c.body;
    for (const picture& record : records) {
      EXPECT_EQ(record.FileURL, "") << c.body;
      EXPECT_EQ(record.Width, 0) << c.body;
    }
  }
}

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
  static const struct {
    const char* body;
    std::optional<int64_t> id;
    const char* md5;
    std::optional<int64_t> fileSize = std::nullopt;
  } kCases[] = {
      {R"([{"id":42,"md5":"0123456789abcdefABCDEF0123456789"}])", 42,
       "0123456789abcdefABCDEF0123456789"},
      {R"([{"ID":-3,"MD5":"short"}])", -3, "short"},
      {R"([{}])", std::nullopt, ""},
      {R"([{"id":null,"md5":null}])", std::nullopt, ""},
      {R"([{"id":"42","md5":42}])", std::nullopt, ""},
      {R"([{"id":4.2,"md5":true}])", std::nullopt, ""},
      {R"([{"id":1e3,"md5":["a"]}])", std::nullopt, ""},
      {R"([{"id":18446744073709551616,"md5":{"v":"x"}}])", std::nullopt, ""},
      {R"([{"id":[1,{"id":2}],"md5":false}])", std::nullopt, ""},
      {R"([{"id":7,"id":"x","id":null}])", 7, ""},  // what does not take writes nothing
      {R"([{"id":{"width":"deep"},"width":5}])", std::nullopt, ""},
      {R"([{"file_size":123456}])", std::nullopt, "", 123456},
      {R"([{"FILE_SIZE":9223372036854775807}])", std::nullopt, "", INT64_MAX},
      {R"([{"file_size":1,"file_size":"2","file_size":null}])", std::nullopt, "", 1},
      {R"([{"file_size":0}])", std::nullopt, ""},
      {R"([{"file_size":-5}])", std::nullopt, ""},
      {R"([{"file_size":9223372036854775808}])", std::nullopt, ""},
      {R"([{"file_size":"123456"}])", std::nullopt, ""},
      {R"([{"file_size":1.5e3}])", std::nullopt, ""},
      {R"([{"file_size":[1],"width":5}])", std::nullopt, ""},
  };
  for (const auto& c : kCases) {
    std::vector<picture> records = decodeOk(c.body);
    ASSERT_EQ(records.size(), 1u) << c.body;
    EXPECT_EQ(records[0].ID, c.id) << c.body;
    EXPECT_EQ(records[0].MD5, c.md5) << c.body;
    EXPECT_EQ(records[0].FileSize, c.fileSize) << c.body;
  }
}

// Key matching, repeated keys, nulls and skipped values, seen through Width and FileURL.
TEST(DecodeTest, KeysAndValues) {
  static const struct {
    const char* body;
    int64_t width;
    const char* fileURL;
  } kCases[] = {
      {R"([{"WIDTH":7,"File_Url":"u"}])", 7, "u"},
      {R"([{"wi\u0064th":7}])", 7, ""},  // escapes resolve before matching
      {R"([{"width":1,"Width":2}])", 2, ""},
      {R"([{"width":1,"width":null}])", 1, ""},
      {R"([{"file_url":"a","FILE_URL":null}])", 0, "a"},
      {R"([{"width":null,"file_url":null}])", 0, ""},
      {R"([{"width":-0}])", 0, ""},
      {R"([{"width":9223372036854775807}])", INT64_MAX, ""},
      {R"([{"width":-9223372036854775808}])", INT64_MIN, ""},
      // Known names inside an unknown key's value belong to something else.
      {R"([{"media_asset":{"width":"x","file_url":5,"v":[{"height":true},[[]]]},"width":3}])", 3,
       ""},
      {R"([{"a":1e9999999999,"b":18446744073709551616,"c":-1.5e-400,"d":1.0,"e":true},)"
       R"({"width":4}])",
       0, ""},
      {R"([{"widths":1,"width ":2,"idth":3}])", 0, ""},
      {R"([{"file_url":"a\"b\\c\/d\u00e9\ud83d\ude00\n"}])", 0,
       "a\"b\\c/d\xC3\xA9\xF0\x9F\x98\x80\n"},
  };
  for (const auto& c : kCases) {
    std::vector<picture> records = decodeOk(c.body);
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
      {"\\ud800", ffd},
      {"\\udc00x", ffd + "x"},
      {"\\ud800\\u0041", ffd + "A"},
      {"\\uDBFF\\uDBFF\\uDFFF", ffd + "\xF4\x8F\xBF\xBF"},
      {"\\\\ud800", "\\ud800"},  // an escaped backslash, not an escape
      {"\\\\\\ud800", "\\" + ffd},
      {"a\xFF"
       "b",
       "a" + ffd + "b"},
      {"\xE2\x82", ffd + ffd},                      // cut short
      {"\xC0\xAF", ffd + ffd},                      // overlong
      {"\xED\xA0\x80", ffd + ffd + ffd},            // encoded surrogate
      {"\xF4\x90\x80\x80", ffd + ffd + ffd + ffd},  // past U+10FFFF
      {"\xE2\x82\xAC\xF0\x9F\x98\x80", "\xE2\x82\xAC\xF0\x9F\x98\x80"},
  };
  for (const auto& c : kCases) {
    std::string body = "[{\"tag_string\":\"" + c.value + "\",\"x\":\"" + c.value + "\"}]";
    std::vector<picture> records = decodeOk(body);
    ASSERT_EQ(records.size(), 1u) << body;
    EXPECT_EQ(records[0].Tags, c.decoded) << body;
  }
}

TEST(DecodeTest, DeepNestingInsideUnknownKey) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's shadow call stack ends long before the parser's bound";
#endif
  const size_t depth = 100000;
  std::string body =
      "[{\"deep\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"width\":5}]";
  std::vector<picture> records = decodeOk(body);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Width, 5);

  // Beyond the parser's bound the page fails cleanly instead of overflowing the stack.
  std::string tooDeep = "[{\"deep\":" + std::string(1000000, '[');
  std::string message;
  EXPECT_FALSE(decodePage(tooDeep, &records, &message));
  EXPECT_NE(message.find("too deep"), std::string::npos) << message;
}

// A page may hold kMaxRecords records, null ones included; the decoder stops where one more
// begins, before reading the rest of the page.
TEST(DecodeTest, RecordCap) {
  auto records = [](const char* element, size_t n) {
    std::string body = "[";
    for (size_t i = 0; i < n; ++i) body += i == 0 ? element : std::string(",") + element;
    return body;
  };
  const std::string kTooMany = "page holds more than 100000 records";
  static const struct {
    std::string body;
    std::string message;  // "" when the page decodes
  } kCases[] = {
      {records("{}", kMaxRecords) + "]", ""},
      {records("null", kMaxRecords) + "]", ""},
      {records("{}", kMaxRecords) + ",null]", kTooMany},
      {records("null", kMaxRecords) + ",{\"width\":1}]", kTooMany},
      {records("{}", kMaxRecords + 1) + ",tru", kTooMany},  // nothing past the cap is read
      {records("{}", kMaxRecords) + ",1]", "record 100000: 1 is not an object (byte 300001)"},
  };
  for (const auto& c : kCases) {
    std::vector<picture> records;
    std::string message;
    const std::string shown = c.body.substr(c.body.size() - 20);
    EXPECT_EQ(decodePage(c.body, &records, &message), c.message.empty()) << shown;
    EXPECT_EQ(message, c.message) << shown;
    EXPECT_EQ(records.size(), c.message.empty() ? kMaxRecords : 0) << shown;
  }
}

TEST(DecodeTest, FailuresNameRecordKeyAndOffset) {
  static const struct {
    std::string body;
    std::string message;
  } kCases[] = {
      {"", "syntax error at byte 0: empty body"},
      {"   ", "syntax error at byte 3: incomplete JSON"},
      {"\xEF\xBB\xBF[]", "syntax error at byte 0: byte order mark"},
      {"[] x", "syntax error at byte 3: extra data"},
      {"[][]", "syntax error at byte 2: extra data"},
      {"[{\"width\":1}", "syntax error at byte 12: incomplete JSON"},
      {"[{\"width\":1,}]", "record 0: syntax error at byte 12"},
      {"[{},{\"a\":[1,,2]}]", "record 1: syntax error at byte 12"},
      {"[{\"a\":tru}]", "record 0: syntax error at byte 6"},
      {std::string("[{\"a\":\"x\0\"}]", 11), "record 0: syntax error at byte 8"},
      {"[{\"a\":\"x\ty\"}]", "record 0: syntax error at byte 8"},
      {"{}", "the listing: an object is not an array of records (byte 0)"},
      {" 5", "the listing: 5 is not an array of records (byte 1)"},
      {"\"[]\"", "the listing: \"[]\" is not an array of records (byte 0)"},
      {"false", "the listing: false is not an array of records (byte 0)"},
      {"[{},1]", "record 1: 1 is not an object (byte 4)"},
      {"[[]]", "record 0: an array is not an object (byte 1)"},
      {"[ \"x\\\"\"]", "record 0: \"x\\\"\" is not an object (byte 2)"},
      {"[{},{},{},{\"width\":1920.0}]",
       "record 3, key \"width\": 1920.0 is not an integer (byte 19)"},
      {"[{\"Width\":\"1920\"}]", "record 0, key \"Width\": \"1920\" is not an integer (byte 10)"},
      {"[{\"height\":1e3}]", "record 0, key \"height\": 1e3 is not an integer (byte 11)"},
      {"[{\"height\":-0.0}]", "record 0, key \"height\": -0.0 is not an integer (byte 11)"},
      {"[{\"image_width\":9223372036854775808}]",
       "record 0, key \"image_width\": 9223372036854775808 is out of the signed 64-bit range "
       "(byte 16)"},
      {"[{\"image_height\":-9223372036854775809}]",
       "record 0, key \"image_height\": -9223372036854775809 is out of the signed 64-bit range "
       "(byte 17)"},
      {"[{\"width\":1e9999999999}]",
       "record 0, key \"width\": 1e9999999999 is not an integer (byte 10)"},
      {"[{\"width\":true}]", "record 0, key \"width\": true is not an integer (byte 10)"},
      {"[{\"width\":[1]}]", "record 0, key \"width\": an array is not an integer (byte 10)"},
      {"[{\"width\":{}}]", "record 0, key \"width\": an object is not an integer (byte 10)"},
      {"[{\"file_url\":5}]", "record 0, key \"file_url\": 5 is not a string (byte 13)"},
      {"[{\"file_ext\":false}]", "record 0, key \"file_ext\": false is not a string (byte 13)"},
      {"[{\"tag_string\":[]}]", "record 0, key \"tag_string\": an array is not a string (byte 15)"},
      {"[{\"tag_\\u0073tring\":{}}]",
       "record 0, key \"tag_string\": an object is not a string (byte 20)"},
  };
  for (const auto& c : kCases) {
    std::vector<picture> records(2);
    std::string message;
    EXPECT_FALSE(decodePage(c.body, &records, &message)) << c.body;
    EXPECT_EQ(message, c.message) << c.body;
    EXPECT_TRUE(records.empty()) << c.body;
  }
}

std::string readFixture(const std::string& name) {
  const char* dir = std::getenv("TAGCRAWL_FIXTURES");
  if (dir == nullptr || *dir == '\0') return {};
  return readFile(std::string(dir) + "/" + name);
}

TEST(DecodeTest, KonachanPage) {
  std::string body = readFixture("konachan-page.json");
  if (body.empty()) GTEST_SKIP() << "TAGCRAWL_FIXTURES does not name the fixtures";
  std::vector<picture> records = decodeOk(body);
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0].FileURL,
            "https://konachan.com/image/d3891da9da22247fd37e40ca92706f68/"
            "Konachan.com%20-%20408124%20aqua_eyes%20city_lights%20hatsuki_reno%20hatsune_miku%"
            "20headphones%20long_hair%20night%20skirt%20sky%20stars%20thighhighs%20twintails%"
            "20vocaloid.jpg");
  const int64_t kSizes[][2] = {{3840, 2160}, {2560, 1440}, {1280, 720}, {1920, 1200}, {4000, 5000}};
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].Width, kSizes[i][0]) << i;
    EXPECT_EQ(records[i].Height, kSizes[i][1]) << i;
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
  EXPECT_EQ(records[0].Tags.substr(0, 25), "1girl absurdres black_hai");
  const int64_t kSizes[][2] = {{2894, 4093}, {2480, 3508}, {800, 1131}, {1920, 1080}, {1600, 2400}};
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].Width, 0) << i;  // the variants' widths are nested, not the post's
    EXPECT_EQ(records[i].ImageWidth, kSizes[i][0]) << i;
    EXPECT_EQ(records[i].ImageHeight, kSizes[i][1]) << i;
  }
  EXPECT_EQ(records[1].FileSize, 9876543);
  EXPECT_EQ(records[3].FileExt, "mp4");
  EXPECT_EQ(records[4].FileURL, "");  // a banned post has no file address
}

}  // namespace
}  // namespace tagcrawl
