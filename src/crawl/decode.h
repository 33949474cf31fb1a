// Decoding of a listing body into post records.
//
// The body is one JSON value: an array of objects, or null (no records). Keys match the
// record's keys ignoring ASCII letter case; repeated keys apply in order and a null writes
// nothing; unknown keys are skipped with their values at any depth. Text fields take strings
// (invalid UTF-8 and lone surrogate escapes become U+FFFD); integer fields take integers in
// the signed 64-bit range only. Whitespace may surround the value, nothing else may follow.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "crawl/picture.h"

namespace tagcrawl {

// The most records a page may hold: 500 times the largest page the sites give. A page of more
// fails as soon as its next record begins, so the records never cost more memory than these.
inline constexpr std::size_t kMaxRecords = 100000;

// Decodes `body` into `records` (replacing its contents). On failure returns false and sets
// `cause`, which names the record (from 0), the key and the byte offset where it can, as in
// `record 3, key "width": 1920.0 is not an integer (byte 512)`, or says that the page holds
// more than kMaxRecords records.
bool decodePage(std::string_view body, std::vector<picture>* records, std::string* cause);

}  // namespace tagcrawl
