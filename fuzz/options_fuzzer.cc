// Fuzzes the command line: the input is split into arguments at NUL bytes.
//
// The parser is checked against a small model of its rules (one or two dashes, -name=value or
// -name value for the text options, -safe[=WORD], the options ending at the first
// non-option, a lone "-" or "--"): the same outcome, the same values, and isFlagPassed true
// exactly for the options that appear before the end of the options. The aspect ratio and the
// tag normalisation are checked on the parsed values, and the line that refuses words after
// the options without -tags is made for any command line that leaves some.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "settings/options.h"
#include "settings/settings.h"

namespace {

using tagcrawl::Options;
using tagcrawl::ParseOutcome;

constexpr std::string_view kNames[] = {"aspect", "dir", "safe", "site", "tags"};

struct Model {
  ParseOutcome outcome = ParseOutcome::kOk;
  std::string message;  // the error line; for a bad boolean, its end
  Options values;
  std::vector<std::string> seen;  // option names met, with repeats
};

bool isTruthWord(std::string_view word, bool* value) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (word == t) return (*value = true);
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (word == f) return !(*value = false);
  }
  return false;
}

Model model(const std::vector<std::string>& args) {
  Model m;
  size_t next = 0;
  while (next < args.size()) {
    std::string_view arg = args[next];
    if (arg == "--") break;
    if (arg.size() < 2 || arg.front() != '-') break;
    std::string_view name = arg.substr(arg.starts_with("--") ? 2 : 1);
    if (name.starts_with('-') || name.starts_with('=')) {
      m.outcome = ParseOutcome::kError;
      m.message = "bad flag syntax: " + std::string(arg);
      return m;
    }
    ++next;
    std::string_view value;
    bool hasValue = false;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "safe") {
      bool truth = true;
      if (hasValue && !isTruthWord(value, &truth)) {
        m.outcome = ParseOutcome::kError;
        m.message = " for -safe: parse error";
        return m;
      }
      m.values.safemode = truth;
    } else if (name == "dir" || name == "tags" || name == "aspect" || name == "site") {
      if (!hasValue) {
        if (next == args.size()) {
          m.outcome = ParseOutcome::kError;
          m.message = "flag needs an argument: -" + std::string(name);
          return m;
        }
        value = args[next++];
      }
      std::string& field = name == "dir"    ? m.values.path
                           : name == "tags" ? m.values.tags
                           : name == "site" ? m.values.site
                                            : m.values.aspect;
      field = std::string(value);
    } else if (name == "h" || name == "help") {
      m.outcome = ParseOutcome::kHelp;
      return m;
    } else {
      m.outcome = ParseOutcome::kError;
      m.message = "flag provided but not defined: -" + std::string(name);
      return m;
    }
    m.seen.emplace_back(name);
  }
  return m;
}

void checkRatio(const Options& options) {
  double ratio = -1;
  std::string message;
  bool ok = tagcrawl::computeRatio(options, &ratio, &message);
  if (!tagcrawl::isFlagPassed(options, "aspect")) {
    FUZZ_CHECK(ok && ratio == 0);
    return;
  }
  size_t colon = options.aspect.find(':');
  double quotient = 0;
  if (colon != std::string::npos) {
    std::string_view aspect = options.aspect;
    std::string_view rest = aspect.substr(colon + 1);
    double width = tagcrawl::parseFloatPiece(aspect.substr(0, colon));
    double height = tagcrawl::parseFloatPiece(rest.substr(0, rest.find(':')));
    quotient = width / height;
  }
  if (!std::isfinite(quotient) || quotient <= 0) {
    FUZZ_CHECK(!ok);
    FUZZ_CHECK(message.starts_with("invalid value \""));
    FUZZ_CHECK(message.find("for flag -aspect") != std::string::npos);
    return;
  }
  FUZZ_CHECK(ok);
  FUZZ_CHECK(ratio == quotient);
}

// True for a plain decimal literal: sign, digits with at most one point (a digit on either
// side), an optional exponent with digits.
bool isPlainDecimal(std::string_view text) {
  size_t i = 0;
  auto digits = [&] {
    size_t from = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - from;
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  size_t mantissa = digits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == text.size();
}

// A plain decimal piece is the number strtod reads, and a piece that is not a number is 0.
void checkPlainNumber(std::string_view piece) {
  std::string text(piece);
  if (isPlainDecimal(piece)) {
    FUZZ_CHECK(tagcrawl::parseFloatPiece(piece) == std::strtod(text.c_str(), nullptr));
    return;
  }
  char* end = nullptr;
  std::strtod(text.c_str(), &end);
  bool underscores = piece.find('_') != std::string_view::npos;
  if (end == text.c_str() && !underscores) FUZZ_CHECK(tagcrawl::parseFloatPiece(piece) == 0);
}

void checkTags(const std::string& tags) {
  std::string normal = tagcrawl::normaliseTags(tags);
  FUZZ_CHECK(normal.find_first_of(" ,=") == std::string::npos);
  bool dropped = !tags.empty() && tags.back() == '\n';
  FUZZ_CHECK(normal.size() == tags.size() - (dropped ? 1 : 0));
  for (size_t i = 0; i < normal.size(); ++i) {
    char c = tags[i];
    char want = c == ' ' ? '_' : c == ',' ? '+' : c == '=' ? ':' : c;
    FUZZ_CHECK(normal[i] == want);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  if (!input.empty()) {
    size_t start = 0;
    for (;;) {
      size_t nul = input.find('\0', start);
      args.emplace_back(input.substr(start, nul - start));
      if (nul == std::string_view::npos) break;
      start = nul + 1;
    }
  }

  Options options;
  tagcrawl::ParseResult result = tagcrawl::parseCommandLine(args, &options);
  Model want = model(args);
  FUZZ_CHECK(result.outcome == want.outcome);
  if (result.outcome == ParseOutcome::kError) {
    if (want.message.starts_with(" for -safe")) {
      FUZZ_CHECK(result.message.starts_with("invalid boolean value \""));
      FUZZ_CHECK(result.message.ends_with(want.message));
    } else {
      FUZZ_CHECK(result.message == want.message);
    }
  }
  if (result.outcome != ParseOutcome::kOk) return 0;

  FUZZ_CHECK(options.path == want.values.path);
  FUZZ_CHECK(options.tags == want.values.tags);
  FUZZ_CHECK(options.aspect == want.values.aspect);
  FUZZ_CHECK(options.site == want.values.site);
  FUZZ_CHECK(options.safemode == want.values.safemode);
  for (std::string_view name : kNames) {
    bool appears = false;
    for (const std::string& seen : want.seen) appears = appears || seen == name;
    FUZZ_CHECK(tagcrawl::isFlagPassed(options, name) == appears);
  }
  // Only option names are recorded, each once.
  for (size_t i = 0; i < options.passed.size(); ++i) {
    for (size_t j = i + 1; j < options.passed.size(); ++j) {
      FUZZ_CHECK(options.passed[i] != options.passed[j]);
    }
  }
  FUZZ_CHECK(!tagcrawl::isFlagPassed(options, "h"));
  FUZZ_CHECK(!tagcrawl::isFlagPassed(options, ""));

  checkRatio(options);
  for (std::string_view piece = options.aspect;;) {
    size_t colon = piece.find(':');
    checkPlainNumber(piece.substr(0, colon));
    if (colon == std::string_view::npos) break;
    piece.remove_prefix(colon + 1);
  }
  checkTags(options.tags);
  if (!result.rest.empty() && !tagcrawl::isFlagPassed(options, "tags")) {
    const std::string line = tagcrawl::forgottenTags(args, result.rest);
    FUZZ_CHECK(line.starts_with("words after the options are not read, and without -tags"));
    FUZZ_CHECK(line.ends_with("?") || line.ends_with("or no words to walk the whole site"));
  }
  return 0;
}
