#include "crawl/decode_input.h"

#include <cstddef>

#include "text/text.h"

namespace tagcrawl {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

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

}  // namespace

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
    } else if (c == '-' || isAsciiDigit(c)) {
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
        while (digitsEnd < end && isAsciiDigit(body[digitsEnd])) ++digitsEnd;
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

}  // namespace tagcrawl
