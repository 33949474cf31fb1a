#include "crawl/decode_handler.h"

#include <boost/json/basic_parser_impl.hpp>

#include "crawl/decode_input.h"
#include "text/quote.h"
#include "text/text.h"

namespace tagcrawl {
namespace {

namespace json = boost::json;

// Longer string values are cut in messages: the point is to show what the field held.
constexpr std::size_t kMaxShownValue = 64;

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
  kFileSize,
};

bool isText(Field field) {
  return field == Field::kFileURL || field == Field::kFileExt || field == Field::kTags;
}

// Fields taken when they hold their type and otherwise passed over like unknown keys: a post
// id, digest or size of another form must not cost the page.
bool isLenient(Field field) {
  return field == Field::kID || field == Field::kMD5 || field == Field::kFileSize;
}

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
      {"file_size", Field::kFileSize},
  };
  for (const auto& entry : kKeys) {
    if (equalsIgnoringAsciiCase(key, entry.name)) return entry.field;
  }
  return Field::kNone;
}

class Handler {
 public:
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_key_size = -1;
  static constexpr std::size_t max_string_size = -1;

  Handler(std::vector<picture>* records, std::size_t maxRecords)
      : records_(records), maxRecords_(maxRecords) {}

  const std::optional<RecordFault>& fault() const { return fault_; }
  bool tooManyRecords() const { return tooManyRecords_; }

  // The record being decoded when the parser stopped, if any.
  std::optional<int64_t> openRecord() const {
    if (depth_ >= 2) return static_cast<int64_t>(records_->size()) - 1;
    return std::nullopt;
  }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_array_begin(json::error_code& ec) { return onContainerBegin(RecordFault::kArray, ec); }
  bool on_array_end(std::size_t, json::error_code&) { return onContainerEnd(); }
  bool on_object_begin(json::error_code& ec) { return onContainerBegin(RecordFault::kObject, ec); }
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
      ok = fail(RecordFault::kString, 0,
                quoteText(shown) + (text_.size() > shown.size() ? "..." : ""), ec);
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
    if (depth_ == 2 && field_ == Field::kFileSize) {
      if (i > 0) records_->back().FileSize = i;  // no picture is empty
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
    return fail(RecordFault::kLiteral, 0, b ? "true" : "false", ec);
  }
  bool on_null(json::error_code& ec) {
    // A null element is a record with every field empty; a null field writes nothing.
    if (depth_ == 1) return beginRecord(ec);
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

  bool onContainerBegin(RecordFault::What what, json::error_code& ec) {
    if (skipping() || passesOver()) {
      ++depth_;
      return true;
    }
    if (depth_ == 0 && what == RecordFault::kArray) {
      depth_ = 1;
      return true;
    }
    if (depth_ == 1 && what == RecordFault::kObject) {
      if (!beginRecord(ec)) return false;
      field_ = Field::kNone;
      depth_ = 2;
      return true;
    }
    return fail(what, 0, "", ec);
  }

  // Stops the parser once the page holds as many records as it may, so that a page of many
  // small records costs no more memory than the records kept.
  bool beginRecord(json::error_code& ec) {
    if (records_->size() >= maxRecords_) {
      tooManyRecords_ = true;
      ec = json::error::exception;
      return false;
    }
    records_->emplace_back();
    return true;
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
    bool ok = fail(RecordFault::kNumber, number_.size(), "", ec);
    fault_->outOfRange = outOfRange && isIntegerField();
    return ok;
  }

  bool fail(RecordFault::What what, std::size_t length, std::string shown, json::error_code& ec) {
    RecordFault fault;
    fault.where = depth_ == 0   ? RecordFault::kTop
                  : depth_ == 1 ? RecordFault::kElement
                                : RecordFault::kField;
    fault.what = what;
    fault.length = length;
    fault.shown = std::move(shown);
    fault.record = depth_ == 1 ? static_cast<int64_t>(records_->size())
                               : static_cast<int64_t>(records_->size()) - 1;
    fault.key = key_;
    fault.textField = isText(field_);
    fault_ = std::move(fault);
    ec = json::error::exception;
    return false;
  }

  std::vector<picture>* records_;
  std::size_t maxRecords_;
  bool tooManyRecords_ = false;
  int depth_ = 0;  // open arrays and objects: 1 inside the listing, 2 inside a record
  Field field_ = Field::kNone;
  std::string key_;      // the current key of the record, as written (escapes resolved)
  std::string keyPart_;  // the key being read
  std::string text_;     // the string being read, when it may be kept or named
  std::string number_;   // the number being read, as written
  std::optional<RecordFault> fault_;
};

}  // namespace

ParsedRecords parseRecords(std::string_view input, std::size_t maxDepth, std::size_t maxRecords,
                           std::vector<picture>* records) {
  json::parse_options options;
  options.allow_invalid_utf8 = true;  // kept strings are repaired field by field
  options.max_depth = maxDepth;
  json::basic_parser<Handler> parser(options, records, maxRecords);
  ParsedRecords parsed;
  parsed.stop = parser.write_some(false, input.data(), input.size(), parsed.ec);
  parsed.fault = parser.handler().fault();
  parsed.openRecord = parser.handler().openRecord();
  parsed.tooManyRecords = parser.handler().tooManyRecords();
  return parsed;
}

}  // namespace tagcrawl
