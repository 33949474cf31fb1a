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

// The body being rewritten; its copy is made at the first change.
struct Rewrite {
  std::string_view body;
  std::optional<std::string> out;
};

// Writes `with` over the bytes of the body from `pos` on.
void overwrite(Rewrite* r, std::size_t pos, std::string_view with) {
  if (!r->out) r->out.emplace(r->body);
  r->out->replace(pos, with.size(), with);
}

// Past the \u escape at `i`, or past both escapes of a surrogate pair; the escape of a
// surrogate that is not in a high-low pair becomes \uFFFD.
std::size_t unicodeEscapeEnd(Rewrite* r, std::size_t i) {
  std::string_view body = r->body;
  int unit = codeUnitAt(body, i + 2);
  if (unit >= 0xD800 && unit <= 0xDBFF && i + 7 < body.size() && body[i + 6] == '\\' &&
      body[i + 7] == 'u') {
    int low = codeUnitAt(body, i + 8);
    if (low >= 0xDC00 && low <= 0xDFFF) return i + 12;
  }
  if (unit >= 0xD800 && unit <= 0xDFFF) overwrite(r, i + 2, "FFFD");
  return i + (unit >= 0 ? 6 : 2);
}

// Past the closing quote of the string whose first byte after its opening quote is at `i`
// (or the body's end), its \u escapes rewritten as unicodeEscapeEnd says.
std::size_t stringEnd(Rewrite* r, std::size_t i) {
  std::string_view body = r->body;
  while (i < body.size()) {
    char c = body[i];
    if (c == '"') return i + 1;
    if (c != '\\') {
      ++i;
    } else if (i + 1 < body.size() && body[i + 1] == 'u') {
      i = unicodeEscapeEnd(r, i);
    } else {
      i += 2;  // the escaped character, a backslash or quote included, is not a delimiter
    }
  }
  return i;
}

// Past the number that starts at `i`; an exponent of more than nine digits becomes as many
// zeros.
std::size_t numberEnd(Rewrite* r, std::size_t i) {
  std::string_view body = r->body;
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
    if (digitsEnd - digits > 9) overwrite(r, digits, std::string(digitsEnd - digits, '0'));
  }
  return end;
}

}  // namespace

std::optional<std::string> rewriteForParser(std::string_view body) {
  Rewrite r;
  r.body = body;
  std::size_t i = 0;
  while (i < body.size()) {
    char c = body[i];
    if (c == '"') {
      i = stringEnd(&r, i + 1);
    } else if (c == '-' || isAsciiDigit(c)) {
      i = numberEnd(&r, i);
    } else {
      ++i;
    }
  }
  return std::move(r.out);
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
