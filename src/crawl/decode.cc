#include "crawl/decode.h"

#include <pthread.h>

#include <boost/json/error.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crawl/decode_handler.h"
#include "crawl/decode_input.h"
#include "text/quote.h"
#include "text/text.h"

namespace tagcrawl {
namespace {

namespace json = boost::json;

// The parser recurses once per nesting level, a few hundred bytes of stack each (more under the
// sanitizers), so it runs on a thread of its own with room for kMaxDepth levels: the default
// 8 MiB of the main thread end near 75,000 levels, and pages have been seen nesting deeper inside
// fields that are skipped anyway. Deeper pages fail with the parser's depth error. Where that
// thread cannot be started (too little memory for its stack), the parser runs on the calling
// thread with room for kShallowDepth levels, which any thread's stack holds; a page nesting
// deeper then fails with a message that says why.
constexpr std::size_t kMaxDepth = 150000;
constexpr std::size_t kParserStackBytes = kMaxDepth * 1024 + (1 << 20);
constexpr std::size_t kShallowDepth = 1000;

std::string describeValue(const RecordFault& fault) {
  switch (fault.what) {
    case RecordFault::kArray:
      return "an array";
    case RecordFault::kObject:
      return "an object";
    default:
      return fault.shown;
  }
}

// The offset where the offending value starts. The parser stops at the start of a literal, an
// array or an object, but just after a number or a string.
std::size_t valueStart(const RecordFault& fault, std::string_view body, std::size_t stop) {
  if (fault.what != RecordFault::kString) return stop >= fault.length ? stop - fault.length : 0;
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

std::string faultMessage(const RecordFault& fault, std::string_view body, std::size_t stop) {
  std::size_t start = valueStart(fault, body, stop);
  std::string value = describeValue(fault);
  if (fault.what == RecordFault::kNumber) value = std::string(body.substr(start, fault.length));
  std::string message;
  switch (fault.where) {
    case RecordFault::kTop:
      message = "the listing: " + value + " is not an array of records";
      break;
    case RecordFault::kElement:
      message = "record " + std::to_string(fault.record) + ": " + value + " is not an object";
      break;
    case RecordFault::kField:
      message = "record " + std::to_string(fault.record) + ", key " + quoteText(fault.key) + ": " +
                value +
                (fault.outOfRange  ? " is out of the signed 64-bit range"
                 : fault.textField ? " is not a string"
                                   : " is not an integer");
      break;
  }
  return message + " (byte " + std::to_string(start) + ")";
}

struct ParseRun {
  std::string_view input;
  std::size_t maxDepth = kMaxDepth;
  std::vector<picture>* records;
  ParsedRecords parsed;
  std::exception_ptr thrown;  // allocation failures, carried back to the caller
};

void parse(ParseRun* run) {
  try {
    run->parsed = parseRecords(run->input, run->maxDepth, kMaxRecords, run->records);
  } catch (...) {
    run->thrown = std::current_exception();
  }
}

void* parseThread(void* run) {
  parse(static_cast<ParseRun*>(run));
  return nullptr;
}

// Parses on a thread with a large stack; where no such thread can be started, on this one with
// room for kShallowDepth levels only. Returns 0, or the error of starting the thread.
int parseWithDeepStack(ParseRun* run) {
  pthread_attr_t attr;
  pthread_t thread;
  int error = pthread_attr_init(&attr);
  if (error == 0) {
    error = pthread_attr_setstacksize(&attr, kParserStackBytes);
    if (error == 0) error = pthread_create(&thread, &attr, parseThread, run);
    pthread_attr_destroy(&attr);
  }
  if (error == 0) {
    pthread_join(thread, nullptr);
  } else {
    run->maxDepth = kShallowDepth;
    parse(run);
  }
  if (run->thrown) std::rethrow_exception(run->thrown);
  return error;
}

}  // namespace

bool decodePage(std::string_view body, std::vector<picture>* records, std::string* cause) {
  records->clear();
  std::optional<std::string> rewritten = rewriteForParser(body);
  std::string_view input = rewritten ? std::string_view(*rewritten) : body;

  ParseRun run;
  run.input = input;
  run.records = records;
  const int threadError = parseWithDeepStack(&run);
  const ParsedRecords& parsed = run.parsed;
  const json::error_code& ec = parsed.ec;
  if (!ec && parsed.stop == input.size()) return true;

  const std::string inRecord =
      parsed.openRecord ? "record " + std::to_string(*parsed.openRecord) + ": " : "";
  if (parsed.tooManyRecords) {
    *cause = "page holds more than " + std::to_string(kMaxRecords) + " records";
  } else if (parsed.fault) {
    *cause = faultMessage(*parsed.fault, body, parsed.stop);
  } else if (threadError != 0 && ec == json::error::too_deep) {
    *cause =
        inRecord + "more than " + std::to_string(kShallowDepth) + " levels deep at byte " +
        std::to_string(parsed.stop) + ", and deeper levels need the parser's own stack (" +
        systemError("starting",
                    "its thread with a " + std::to_string(kParserStackBytes >> 20) + " MiB stack",
                    threadError) +
        ")";
  } else {
    *cause = inRecord + "syntax error at byte " + std::to_string(parsed.stop);
    if (body.empty()) {
      *cause += ": empty body";
    } else if (body.starts_with("\xEF\xBB\xBF")) {
      *cause += ": byte order mark";
    } else if (!ec) {
      *cause += ": extra data";  // the parser stops after one value without complaint
    } else if (ec != json::error::syntax) {
      *cause += ": " + ec.message();
    }
  }
  records->clear();
  return false;
}

}  // namespace tagcrawl
