#include "text/quote.h"

#include "text/text.h"

namespace tagcrawl {
namespace {

// Non-ASCII code points that are shown escaped: C1 controls, separators other than the
// ASCII space, format characters, private use and noncharacters. Unassigned code points
// outside these ranges are shown as they are.
bool isUnprintable(char32_t codePoint) {
  struct Range {
    char32_t first, last;
  };
  constexpr Range kRanges[] = {
      {0x80, 0xa0},       {0xad, 0xad},       {0x600, 0x605},      {0x61c, 0x61c},
      {0x6dd, 0x6dd},     {0x70f, 0x70f},     {0x890, 0x891},      {0x8e2, 0x8e2},
      {0x1680, 0x1680},   {0x180e, 0x180e},   {0x2000, 0x200f},    {0x2028, 0x202f},
      {0x205f, 0x2064},   {0x2066, 0x206f},   {0x3000, 0x3000},    {0xe000, 0xf8ff},
      {0xfdd0, 0xfdef},   {0xfeff, 0xfeff},   {0xfff9, 0xfffb},    {0x110bd, 0x110bd},
      {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3},  {0x1d173, 0x1d17a},
      {0xe0001, 0xe0001}, {0xe0020, 0xe007f}, {0xf0000, 0x10ffff},
  };
  if ((codePoint & 0xfffe) == 0xfffe) return true;
  for (const Range& range : kRanges) {
    if (codePoint >= range.first && codePoint <= range.last) return true;
  }
  return false;
}

}  // namespace

std::string quoteText(std::string_view text) {
  constexpr std::string_view kNamedEscapes = "\a\b\f\n\r\t\v";
  constexpr std::string_view kEscapeLetters = "abfnrtv";
  std::string out = "\"";
  while (!text.empty()) {
    char32_t codePoint;
    const size_t length = utf8Sequence(text, &codePoint);
    if (length == 0) {
      appendByteEscape(&out, static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    if (codePoint == '"' || codePoint == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(codePoint));
    } else if (codePoint >= 0x20 && codePoint < 0x7f) {
      out.push_back(static_cast<char>(codePoint));
    } else if (codePoint >= 0x80 && !isUnprintable(codePoint)) {
      out.append(text.substr(0, length));
    } else if (const size_t named = kNamedEscapes.find(static_cast<char>(codePoint));
               codePoint < 0x80 && named != std::string_view::npos) {
      out.push_back('\\');
      out.push_back(kEscapeLetters[named]);
    } else {
      appendCodePointEscape(&out, codePoint);
    }
    text.remove_prefix(length);
  }
  out.push_back('"');
  return out;
}

}  // namespace tagcrawl
