// The handler that Boost.JSON's parser calls as it reads a listing body, and one run of the
// parser with it. The handler keeps the fields it knows (keys matched ignoring ASCII letter
// case), skips the values of unknown keys at any depth, repairs the UTF-8 of the text fields
// and stops the parser at the first value of a type that its place does not take, remembering
// what the value was and where it stood.
#pragma once

#include <boost/json/error.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crawl/picture.h"

namespace tagcrawl {

// The value the handler stopped at; the message is written once the parser says where.
struct RecordFault {
  enum Where { kTop, kElement, kField } where = kTop;
  enum What { kNumber, kString, kLiteral, kArray, kObject } what = kNumber;
  std::size_t length = 0;   // bytes of a number, which ends at the parser's stop
  std::string shown;        // the literal's text, or the string quoted (cut past 64 bytes)
  bool outOfRange = false;  // an integer past the signed 64-bit range, for an integer field
  bool textField = false;   // the key names a text field
  int64_t record = 0;
  std::string key;
};

struct ParsedRecords {
  boost::json::error_code ec;         // the parser's error, if any
  std::size_t stop = 0;               // the offset where the parser stopped
  std::optional<RecordFault> fault;   // set when the handler stopped the parser
  std::optional<int64_t> openRecord;  // the record being read at the stop, if any
  bool tooManyRecords = false;        // the page holds more records than it may
};

// Parses the one JSON value at the start of `input` into `records` (appending), invalid UTF-8
// allowed, at most `maxDepth` levels deep. The parser recurses once per level. It stops, with
// tooManyRecords set, where a record would begin once `records` holds `maxRecords`.
ParsedRecords parseRecords(std::string_view input, std::size_t maxDepth, std::size_t maxRecords,
                           std::vector<picture>* records);

}  // namespace tagcrawl
