// Fuzzes the listing decoder with arbitrary bodies.
//
// Properties: a body either decodes or gives a non-empty message (and no records); the byte
// offset in a message lies within the body; kept text fields are valid UTF-8; the records of
// a decoded body, written back as a listing, decode to the same records. Where Boost.JSON's
// own document parser reads the body (not too deep, no record naming one field twice), the
// outcome and the records agree with a plain reading of the document.
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "crawl/decode.h"
#include "text/text.h"

namespace {

using tagcrawl::picture;

void appendJsonString(std::string* out, std::string_view text) {
  out->push_back('"');
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      *out += "\\u";
      tagcrawl::appendHex(out, c, 4);
    } else {
      out->push_back(static_cast<char>(c));
    }
  }
  out->push_back('"');
}

std::string encode(const std::vector<picture>& records) {
  std::string out = "[";
  for (const picture& p : records) {
    if (out.size() > 1) out += ',';
    out += "{\"file_url\":";
    appendJsonString(&out, p.FileURL);
    out += ",\"width\":" + std::to_string(p.Width);
    out += ",\"height\":" + std::to_string(p.Height);
    out += ",\"image_width\":" + std::to_string(p.ImageWidth);
    out += ",\"image_height\":" + std::to_string(p.ImageHeight);
    out += ",\"file_ext\":";
    appendJsonString(&out, p.FileExt);
    out += ",\"tag_string\":";
    appendJsonString(&out, p.Tags);
    out += '}';
  }
  return out + "]";
}

bool same(const picture& a, const picture& b) {
  return a.FileURL == b.FileURL && a.Width == b.Width && a.Height == b.Height &&
         a.ImageWidth == b.ImageWidth && a.ImageHeight == b.ImageHeight && a.FileExt == b.FileExt &&
         a.Tags == b.Tags;
}

bool same(const std::vector<picture>& a, const std::vector<picture>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!same(a[i], b[i])) return false;
  }
  return true;
}

// A message names a byte offset no further than the end of the body: "... (byte N)" after a
// value, or "syntax error at byte N" (no value is shown before that one).
bool offsetWithin(std::string_view message, size_t size) {
  size_t at;
  if (message.ends_with(")")) {
    at = message.rfind("(byte ");
    if (at == std::string_view::npos) return false;
    at += 6;
  } else {
    at = message.find("syntax error at byte ");
    if (at == std::string_view::npos) return false;
    at += 21;
  }
  if (at >= message.size() || message[at] < '0' || message[at] > '9') return false;
  unsigned long long value = 0;
  for (; at < message.size() && message[at] >= '0' && message[at] <= '9'; ++at) {
    value = value * 10 + static_cast<unsigned>(message[at] - '0');
    if (value > size) return false;
  }
  return true;
}

namespace json = boost::json;

// Finds a record that names one of its fields twice (letter case aside): the document
// parser keeps only the last value of a repeated key, so such a body cannot be judged from
// the document.
class RepeatedFields {
 public:
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_key_size = -1;
  static constexpr std::size_t max_string_size = -1;

  bool found = false;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_array_begin(json::error_code&) { return ++depth_, true; }
  bool on_array_end(std::size_t, json::error_code&) { return --depth_, true; }
  bool on_object_begin(json::error_code&) {
    if (++depth_ == 2) seen_.clear();
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) { return --depth_, true; }
  bool on_string_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_string(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    key_.append(s.data(), s.size());
    if (depth_ == 2) {
      std::string key = tagcrawl::lowerAscii(key_);
      for (const std::string& earlier : seen_) found = found || earlier == key;
      seen_.push_back(std::move(key));
    }
    key_.clear();
    return true;
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(int64_t, json::string_view, json::error_code&) { return true; }
  bool on_uint64(uint64_t, json::string_view, json::error_code&) { return true; }
  bool on_double(double, json::string_view, json::error_code&) { return true; }
  bool on_bool(bool, json::error_code&) { return true; }
  bool on_null(json::error_code&) { return true; }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  int depth_ = 0;
  std::string key_;
  std::vector<std::string> seen_;
};

bool repeatsAField(std::string_view body, const json::parse_options& options) {
  json::basic_parser<RepeatedFields> parser(options);
  json::error_code ec;
  parser.write_some(false, body.data(), body.size(), ec);
  return parser.handler().found;
}

// What a listing document means, read from the parsed document.
struct Reading {
  bool ok = true;
  std::vector<picture> records;
  std::vector<bool> textValid;  // per record: every kept string was valid UTF-8 as written
};

Reading read(const json::value& document) {
  static constexpr std::string_view kText[] = {"file_url", "file_ext", "tag_string"};
  static constexpr std::string_view kInteger[] = {"width", "height", "image_width", "image_height"};
  Reading r;
  if (document.is_null()) return r;
  if (!document.is_array()) {
    r.ok = false;
    return r;
  }
  for (const json::value& element : document.as_array()) {
    picture p;
    bool valid = true;
    if (element.is_object()) {
      for (const auto& member : element.as_object()) {
        std::string_view key(member.key().data(), member.key().size());
        const json::value& v = member.value();
        std::string* text = nullptr;
        int64_t* integer = nullptr;
        for (std::string_view name : kText) {
          if (!tagcrawl::equalsIgnoringAsciiCase(key, name)) continue;
          text = name == "file_url" ? &p.FileURL : name == "file_ext" ? &p.FileExt : &p.Tags;
        }
        for (std::string_view name : kInteger) {
          if (!tagcrawl::equalsIgnoringAsciiCase(key, name)) continue;
          integer = name == "width"         ? &p.Width
                    : name == "height"      ? &p.Height
                    : name == "image_width" ? &p.ImageWidth
                                            : &p.ImageHeight;
        }
        if ((text == nullptr && integer == nullptr) || v.is_null()) continue;
        if (text != nullptr && v.is_string()) {
          *text = std::string(v.as_string().data(), v.as_string().size());
          valid = valid && tagcrawl::validUtf8(*text);
        } else if (integer != nullptr && v.is_int64()) {
          *integer = v.as_int64();
        } else {
          r.ok = false;
        }
      }
    } else if (!element.is_null()) {
      r.ok = false;
    }
    r.records.push_back(std::move(p));
    r.textValid.push_back(valid);
  }
  return r;
}

// True when `body` holds what may be a surrogate escape ("\\uD800" to "\\uDFFF") or an
// exponent of ten digits or more, which the decoder rewrites before parsing.
bool mayBeRewritten(std::string_view body) {
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '\\' && i + 3 < body.size() && body[i + 1] == 'u' &&
        (body[i + 2] == 'd' || body[i + 2] == 'D') &&
        std::string_view("89abcdefABCDEF").find(body[i + 3]) != std::string_view::npos) {
      return true;
    }
    if (c == 'e' || c == 'E') {
      size_t j = i + 1;
      if (j < body.size() && (body[j] == '+' || body[j] == '-')) ++j;
      size_t digits = 0;
      while (j < body.size() && body[j] >= '0' && body[j] <= '9') ++j, ++digits;
      if (digits >= 10) return true;
    }
  }
  return false;
}

void compareWithDocument(std::string_view body, bool ok, const std::vector<picture>& records) {
  json::parse_options options;
  options.allow_invalid_utf8 = true;
  options.max_depth = 1000;
  json::error_code ec;
  json::value document = json::parse(json::string_view(body.data(), body.size()), ec, {}, options);
  if (ec) {
    // The decoder accepts more than the document parser only for what it rewrites: lone
    // surrogate escapes and huge exponents; and it nests deeper.
    if (!mayBeRewritten(body) && ec != json::error::too_deep) FUZZ_CHECK(!ok);
    return;
  }
  if (repeatsAField(body, options)) return;
  Reading want = read(document);
  FUZZ_CHECK(ok == want.ok);
  if (!ok) return;
  FUZZ_CHECK(records.size() == want.records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    const picture& got = records[i];
    const picture& w = want.records[i];
    FUZZ_CHECK(got.Width == w.Width && got.Height == w.Height);
    FUZZ_CHECK(got.ImageWidth == w.ImageWidth && got.ImageHeight == w.ImageHeight);
    if (want.textValid[i]) {
      FUZZ_CHECK(got.FileURL == w.FileURL && got.FileExt == w.FileExt && got.Tags == w.Tags);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);

  // A record left over from an earlier call must not survive.
  std::vector<picture> records(1);
  records[0].FileURL = "left over";
  std::string message;
  bool ok = tagcrawl::decodePage(body, &records, &message);
  if (!ok) {
    FUZZ_CHECK(!message.empty());
    FUZZ_CHECK(records.empty());
    FUZZ_CHECK(offsetWithin(message, size));
  }
  for (const picture& p : records) {
    FUZZ_CHECK(tagcrawl::validUtf8(p.FileURL));
    FUZZ_CHECK(tagcrawl::validUtf8(p.FileExt));
    FUZZ_CHECK(tagcrawl::validUtf8(p.Tags));
  }

  compareWithDocument(body, ok, records);

  if (ok) {
    std::vector<picture> roundTrip;
    std::string roundTripMessage;
    FUZZ_CHECK(tagcrawl::decodePage(encode(records), &roundTrip, &roundTripMessage));
    FUZZ_CHECK(same(records, roundTrip));
  }
  return 0;
}
