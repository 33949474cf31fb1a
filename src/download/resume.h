// The pure rules of going on with a cut picture: which validator an answer gives for asking
// for the rest, the headers of that request, and what an answer to it means.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.h"

namespace tagcrawl {

// A Content-Range header of a 206: bytes first to last (inclusive) of total (-1: "*").
struct ContentRange {
  uint64_t first = 0;
  uint64_t last = 0;
  int64_t total = -1;
};

// Parses "bytes FIRST-LAST/TOTAL" (TOTAL may be "*", the unit in any case). False for anything
// else, an unsatisfied range ("bytes */TOTAL") or a last byte before the first included.
bool parseContentRange(std::string_view value, ContentRange* range);

// The If-Range value an answer allows: its ETag when that is strong, else its Last-Modified,
// else "".
std::string chooseValidator(const http::Response& response);

// Whether `bytes` kept from a cut answer are worth asking for the rest of: the body had no
// content coding, and either a validator or the picture's MD5 will tell a changed file.
bool worthResuming(uint64_t bytes, bool plain, std::string_view validator, bool hasMd5);

// The request headers that ask for the bytes from `from` on, and only while the file is the
// one `validator` names when that is not "".
std::vector<std::string> rangeHeaders(uint64_t from, std::string_view validator);

enum class RangedAnswer {
  kAppend,      // a 206 from byte `from`: its body goes on after the kept bytes
  kStartOver,   // a 200: the whole file again, replacing the kept bytes
  kWrongRange,  // a 206 that is not the rest from `from` on: the attempt fails
  kRefused,     // any other status: a refusal like any, and the kept bytes are dropped
};

// What an answer to a request for the bytes from `from` on, sent with If-Range `validator`
// ("" for none), means when the whole file is `total` bytes long (-1: not known). A 206 goes on
// only when its Content-Range runs from `from` to the file's end, its Content-Length (when it
// gives one) is that many bytes, and the validator it carries, when of the kind sent, is the
// one sent. For kWrongRange, `cause` says why.
RangedAnswer judgeRangedAnswer(const http::Response& response, uint64_t from, int64_t total,
                               std::string_view validator, std::string* cause);

// Why the body of a 206 that went on from byte `from` and whose Content-Range gives `length`
// bytes does not fit it, when `received` bytes of it came and the answer is `complete`: more
// than `length`, or fewer once complete. "" while it fits.
std::string rangedBodyMisfit(uint64_t from, uint64_t length, uint64_t received, bool complete);

}  // namespace tagcrawl
