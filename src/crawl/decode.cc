#include "crawl/decode.h"

#include <pthread.h>

#include <boost/json/basic_parser_impl.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report/quote.h"
#include "text/text.h"

namespace tagcrawl {
namespace {

namespace json = boost::json;

// The parser recurses once per nesting level, a few hundred bytes of stack each (more under the
// sanitizers), so it runs on a thread of its own with room for kMaxDepth levels: the default
// 8 MiB of the main thread end near 75,000 levels, and pages have been seen nesting deeper inside
// fields that are skipped anyway. Deeper pages fail with the parser's depth error.
constexpr std::size_t kMaxDepth = 150000;
constexpr std::size_t kParserStackBytes = kMaxDepth * 1024 + (1 << 20);

// Longer string values are cut in messages: the point is to show what the field held.
constexpr std::size_t kMaxShownValue = 64;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

enum class Field {
  kNone,
  kFileURL,
  kWidth,
  kHeight,
  kImageWidth,
  kImageHeight,
  kFileExt,
  kTags,
  kID,
  kMD5,
};

bool isText(Field field) {
  return field == Field::kFileURL || field == Field::kFileExt || field == Field::kTags;
}

// Fields taken when they hold their type and otherwise passed over like unknown keys: a post
// id or digest of another form must not cost the page.
bool isLenient(Field field) { return field == Field::kID || field == Field::kMD5; }

Field fieldForKey(std::string_view key) {
  static constexpr struct {
    std::string_view name;
    Field field;
  } kKeys[] = {
      {"file_url", Field::kFileURL},
      {"width", Field::kWidth},
      {"height", Field::kHeight},
      {"image_width", Field::kImageWidth},
      {"image_height", Field::kImageHeight},
      {"file_ext", Field::kFileExt},
      {"tag_string", Field::kTags},
      {"id", Field::kID},
      {"md5", Field::kMD5},
  };
  for (const auto& entry : kKeys) {
    if (equalsIgnoringAsciiCase(key, entry.name)) return entry.field;
  }
  return Field::kNone;
}

// The four hex digits at `pos` as a code unit, or -1.
int codeUnitAt(std::string_view text, std::size_t pos) {
  if (pos + 4 > text.size()) return -1;
  int unit = 0;
  for (std::size_t i = pos; i < pos + 4; ++i) {
    int digit = hexValue(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// Rewrites what the parser would refuse although the page is acceptable: surrogate escapes that
// do not form a pair become \uFFFD, and exponents too large for the parser's counter become
// zeros (a number with an exponent is never kept, so its value does not matter). Every rewrite
// keeps the length, so byte offsets stay those of the body. Returns nullopt when nothing changes.
std::optional<std::string> rewriteForParser(std::string_view body) {
  std::optional<std::string> out;
  auto overwrite = [&](std::size_t pos, std::string_view with) {
    if (!out) out.emplace(body);
    out->replace(pos, with.size(), with);
  };
  bool inString = false;
  std::size_t i = 0;
  while (i < body.size()) {
    char c = body[i];
    if (inString) {
      if (c == '"') {
        inString = false;
        ++i;
      } else if (c != '\\') {
        ++i;
      } else if (i + 1 < body.size() && body[i + 1] == 'u') {
        int unit = codeUnitAt(body, i + 2);
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 7 < body.size() && body[i + 6] == '\\' &&
            body[i + 7] == 'u') {
          int low = codeUnitAt(body, i + 8);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            i += 12;
            continue;
          }
        }
        if (unit >= 0xD800 && unit <= 0xDFFF) overwrite(i + 2, "FFFD");
        i += unit >= 0 ? 6 : 2;
      } else {
        i += 2;  // the escaped character, a backslash or quote included, is not a delimiter
      }
    } else if (c == '"') {
      inString = true;
      ++i;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t end = i;
      std::size_t exponent = std::string_view::npos;
      while (end < body.size() &&
             std::string_view("0123456789+-.eE").find(body[end]) != std::string_view::npos) {
        if ((body[end] == 'e' || body[end] == 'E') && exponent == std::string_view::npos) {
          exponent = end;
        }
        ++end;
      }
      if (exponent != std::string_view::npos) {
        std::size_t digits = exponent + 1;
        if (digits < end && (body[digits] == '+' || body[digits] == '-')) ++digits;
        std::size_t digitsEnd = digits;
        while (digitsEnd < end && body[digitsEnd] >= '0' && body[digitsEnd] <= '9') ++digitsEnd;
        // Nine digits stay well inside the parser's int exponent even with a 64 MiB mantissa.
        if (digitsEnd - digits > 9) overwrite(digits, std::string(digitsEnd - digits, '0'));
      }
      i = end;
    } else {
      ++i;
    }
  }
  return out;
}

// One U+FFFD for each byte that does not belong to a well-formed sequence.
std::string repairUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t length = utf8Sequence(text.substr(i));
    if (length == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(text, i, length);
      i += length;
    }
  }
  return out;
}

// What the handler stopped at; the message is written once the parser says where.
struct Fault {
  enum Where { kTop, kElement, kField } where = kTop;
  enum What { kNumber, kString, kLiteral, kArray, kObject } what = kNumber;
  std::size_t length = 0;  // bytes of a number, which ends at the parser's stop
  std::string shown;       // the literal's text or the decoded string
  bool outOfRange = false;
  int64_t record = 0;
  std::string key;
};

class Handler {
 public:
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_key_size = -1;
  static constexpr std::size_t max_string_size = -1;

  explicit Handler(std::vector<picture>* records) : records_(records) {}

  const std::optional<Fault>& fault() const { return fault_; }

  // The record being decoded when the parser stopped, if any.
  std::optional<int64_t> openRecord() const {
    if (depth_ >= 2) return static_cast<int64_t>(records_->size()) - 1;
    return std::nullopt;
  }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_array_begin(json::error_code& ec) { return onContainerBegin(Fault::kArray, ec); }
  bool on_array_end(std::size_t, json::error_code&) { return onContainerEnd(); }
  bool on_object_begin(json::error_code& ec) { return onContainerBegin(Fault::kObject, ec); }
  bool on_object_end(std::size_t, json::error_code&) { return onContainerEnd(); }

  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    if (!skipping()) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
    if (skipping()) return true;
    text_.append(s.data(), s.size());
    bool ok = true;
    if (depth_ == 2 && isText(field_)) {
      textField(field_) = repairUtf8(text_);
    } else if (depth_ == 2 && isLenient(field_)) {
      if (field_ == Field::kMD5) records_->back().MD5 = text_;
    } else {
      std::string shown = text_.substr(0, kMaxShownValue);
      ok = fail(Fault::kString, 0, quoteText(shown) + (text_.size() > shown.size() ? "..." : ""),
                ec);
    }
    text_.clear();
    return ok;
  }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (depth_ == 2) keyPart_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (depth_ != 2) return true;
    key_ = std::move(keyPart_);
    keyPart_.clear();
    key_.append(s.data(), s.size());
    field_ = fieldForKey(key_);
    return true;
  }

  bool on_number_part(json::string_view s, json::error_code&) {
    if (!skipping()) number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t i, json::string_view s, json::error_code& ec) {
    if (skipping()) return true;
    number_.append(s.data(), s.size());
    if (depth_ == 2 && field_ == Field::kID) {
      records_->back().ID = i;
      number_.clear();
      return true;
    }
    if (depth_ == 2 && isIntegerField()) {
      integerField(field_) = i;
      number_.clear();
      return true;
    }
    return failNumber(false, ec);
  }
  bool on_uint64(uint64_t, json::string_view s, json::error_code& ec) {
    if (skipping()) return true;
    number_.append(s.data(), s.size());
    return failNumber(true, ec);
  }
  bool on_double(double, json::string_view s, json::error_code& ec) {
    if (skipping()) return true;
    number_.append(s.data(), s.size());
    // Integers past the 64-bit range arrive here too; they are a range fault, not a type fault.
    bool integral = number_.find_first_of(".eE") == std::string::npos;
    return failNumber(integral, ec);
  }

  bool on_bool(bool b, json::error_code& ec) {
    if (skipping() || passesOver()) return true;
    return fail(Fault::kLiteral, 0, b ? "true" : "false", ec);
  }
  bool on_null(json::error_code&) {
    // A null element is a record with every field empty; a null field writes nothing.
    if (depth_ == 1) records_->emplace_back();
    return true;
  }

  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  // Inside a value that nothing keeps or names: an unknown key's, at any depth.
  bool skipping() const { return depth_ > 2 || (depth_ == 2 && field_ == Field::kNone); }

  // At a lenient field's value of a type it does not take.
  bool passesOver() const { return depth_ == 2 && isLenient(field_); }

  bool isIntegerField() const {
    return field_ != Field::kNone && !isText(field_) && !isLenient(field_);
  }

  std::string& textField(Field field) {
    picture& record = records_->back();
    if (field == Field::kFileURL) return record.FileURL;
    if (field == Field::kFileExt) return record.FileExt;
    return record.Tags;
  }

  int64_t& integerField(Field field) {
    picture& record = records_->back();
    if (field == Field::kWidth) return record.Width;
    if (field == Field::kHeight) return record.Height;
    if (field == Field::kImageWidth) return record.ImageWidth;
    return record.ImageHeight;
  }

  bool onContainerBegin(Fault::What what, json::error_code& ec) {
    if (skipping() || passesOver()) {
      ++depth_;
      return true;
    }
    if (depth_ == 0 && what == Fault::kArray) {
      depth_ = 1;
      return true;
    }
    if (depth_ == 1 && what == Fault::kObject) {
      records_->emplace_back();
      field_ = Field::kNone;
      depth_ = 2;
      return true;
    }
    return fail(what, 0, "", ec);
  }

  bool onContainerEnd() {
    --depth_;
    if (depth_ <= 2) field_ = Field::kNone;  // a skipped value or a record is over
    return true;
  }

  bool failNumber(bool outOfRange, json::error_code& ec) {
    if (passesOver()) {
      number_.clear();
      return true;
    }
    bool ok = fail(Fault::kNumber, number_.size(), "", ec);
    fault_->outOfRange = outOfRange && isIntegerField();
    return ok;
  }

  bool fail(Fault::What what, std::size_t length, std::string shown, json::error_code& ec) {
    Fault fault;
    fault.where = depth_ == 0 ? Fault::kTop : depth_ == 1 ? Fault::kElement : Fault::kField;
    fault.what = what;
    fault.length = length;
    fault.shown = std::move(shown);
    fault.record = depth_ == 1 ? static_cast<int64_t>(records_->size())
                               : static_cast<int64_t>(records_->size()) - 1;
    fault.key = key_;
    fault_ = std::move(fault);
    ec = json::error::exception;
    return false;
  }

  std::vector<picture>* records_;
  int depth_ = 0;  // open arrays and objects: 1 inside the listing, 2 inside a record
  Field field_ = Field::kNone;
  std::string key_;      // the current key of the record, as written (escapes resolved)
  std::string keyPart_;  // the key being read
  std::string text_;     // the string being read, when it may be kept or named
  std::string number_;   // the number being read, as written
  std::optional<Fault> fault_;
};

std::string describeValue(const Fault& fault) {
  switch (fault.what) {
    case Fault::kArray:
      return "an array";
    case Fault::kObject:
      return "an object";
    default:
      return fault.shown;
  }
}

// The offset where the offending value starts. The parser stops at the start of a literal, an
// array or an object, but just after a number or a string.
std::size_t valueStart(const Fault& fault, std::string_view body, std::size_t stop) {
  if (fault.what != Fault::kString) return stop >= fault.length ? stop - fault.length : 0;
  // Walk back from the closing quote to the first quote not escaped by a backslash.
  std::size_t pos = stop - 1;
  while (pos > 0) {
    --pos;
    if (body[pos] != '"') continue;
    std::size_t backslashes = 0;
    while (pos > backslashes && body[pos - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return pos;
  }
  return 0;
}

std::string faultMessage(const Fault& fault, std::string_view body, std::size_t stop) {
  std::size_t start = valueStart(fault, body, stop);
  std::string value = describeValue(fault);
  if (fault.what == Fault::kNumber) value = std::string(body.substr(start, fault.length));
  std::string message;
  switch (fault.where) {
    case Fault::kTop:
      message = "the listing: " + value + " is not an array of records";
      break;
    case Fault::kElement:
      message = "record " + std::to_string(fault.record) + ": " + value + " is not an object";
      break;
    case Fault::kField: {
      bool text = isText(fieldForKey(fault.key));
      message = "record " + std::to_string(fault.record) + ", key " + quoteText(fault.key) + ": " +
                value +
                (fault.outOfRange ? " is out of the signed 64-bit range"
                 : text           ? " is not a string"
                                  : " is not an integer");
      break;
    }
  }
  return message + " (byte " + std::to_string(start) + ")";
}

struct ParseRun {
  std::string_view input;
  std::vector<picture>* records;
  std::optional<Fault> fault;
  std::optional<int64_t> openRecord;
  json::error_code ec;
  std::size_t stop = 0;
  std::exception_ptr thrown;  // allocation failures, carried back to the caller
};

void parse(ParseRun* run) {
  try {
    json::parse_options options;
    options.allow_invalid_utf8 = true;  // kept strings are repaired field by field
    options.max_depth = kMaxDepth;
    json::basic_parser<Handler> parser(options, run->records);
    run->stop = parser.write_some(false, run->input.data(), run->input.size(), run->ec);
    run->fault = parser.handler().fault();
    run->openRecord = parser.handler().openRecord();
  } catch (...) {
    run->thrown = std::current_exception();
  }
}

void* parseThread(void* run) {
  parse(static_cast<ParseRun*>(run));
  return nullptr;
}

// Parses on a thread with a large stack; where no such thread can be made, on this one.
void parseWithDeepStack(ParseRun* run) {
  pthread_attr_t attr;
  pthread_t thread;
  bool started = false;
  if (pthread_attr_init(&attr) == 0) {
    started = pthread_attr_setstacksize(&attr, kParserStackBytes) == 0 &&
              pthread_create(&thread, &attr, parseThread, run) == 0;
    pthread_attr_destroy(&attr);
  }
  if (started) {
    pthread_join(thread, nullptr);
  } else {
    parse(run);
  }
  if (run->thrown) std::rethrow_exception(run->thrown);
}

}  // namespace

bool decodePage(std::string_view body, std::vector<picture>* records, std::string* message) {
  records->clear();
  std::optional<std::string> rewritten = rewriteForParser(body);
  std::string_view input = rewritten ? std::string_view(*rewritten) : body;

  ParseRun run;
  run.input = input;
  run.records = records;
  parseWithDeepStack(&run);
  const json::error_code& ec = run.ec;
  if (!ec && run.stop == input.size()) return true;

  if (run.fault) {
    *message = faultMessage(*run.fault, body, run.stop);
  } else {
    *message = run.openRecord ? "record " + std::to_string(*run.openRecord) + ": " : "";
    *message += "syntax error at byte " + std::to_string(run.stop);
    if (body.empty()) {
      *message += ": empty body";
    } else if (body.starts_with("\xEF\xBB\xBF")) {
      *message += ": byte order mark";
    } else if (!ec) {
      *message += ": extra data";  // the parser stops after one value without complaint
    } else if (ec != json::error::syntax) {
      *message += ": " + ec.message();
    }
  }
  records->clear();
  return false;
}

}  // namespace tagcrawl
