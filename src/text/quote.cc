#include "text/quote.h"

#include <algorithm>

#include "text/text.h"

namespace tagcrawl {
namespace {

// The non-ASCII code points that messages show escaped, in order. A hidden range is escaped in
// every line; the others only in a quoted value, where the exact value matters.
struct Escaped {
  char32_t first, last;
  bool hidden;
};
constexpr Escaped kEscaped[] = {
    {.first = 0x80, .last = 0x9f, .hidden = true},  // C1 controls
    {.first = 0xa0, .last = 0xa0, .hidden = false},
    {.first = 0xad, .last = 0xad, .hidden = true},    // soft hyphen
    {.first = 0x34f, .last = 0x34f, .hidden = true},  // combining grapheme joiner
    {.first = 0x600, .last = 0x605, .hidden = false},
    {.first = 0x61c, .last = 0x61c, .hidden = true},  // Arabic letter mark
    {.first = 0x6dd, .last = 0x6dd, .hidden = false},
    {.first = 0x70f, .last = 0x70f, .hidden = false},
    {.first = 0x890, .last = 0x891, .hidden = false},
    {.first = 0x8e2, .last = 0x8e2, .hidden = false},
    {.first = 0x115f, .last = 0x1160, .hidden = true},  // Hangul fillers
    {.first = 0x1680, .last = 0x1680, .hidden = false},
    {.first = 0x180e, .last = 0x180e, .hidden = true},  // Mongolian vowel separator
    {.first = 0x2000, .last = 0x200a, .hidden = false},
    {.first = 0x200b, .last = 0x200f, .hidden = true},  // zero-width characters, direction marks
    {.first = 0x2028, .last = 0x202e, .hidden = true},  // separators, embeddings, overrides
    {.first = 0x202f, .last = 0x202f, .hidden = false},
    {.first = 0x205f, .last = 0x205f, .hidden = false},
    {.first = 0x2060, .last = 0x2064, .hidden = true},  // word joiner, invisible operators
    {.first = 0x2066, .last = 0x206f, .hidden = true},  // isolates, deprecated format characters
    {.first = 0x3000, .last = 0x3000, .hidden = false},
    {.first = 0x3164, .last = 0x3164, .hidden = true},  // Hangul filler
    {.first = 0xe000, .last = 0xf8ff, .hidden = false},
    {.first = 0xfdd0, .last = 0xfdef, .hidden = false},
    {.first = 0xfeff, .last = 0xfeff, .hidden = true},  // zero-width no-break space
    {.first = 0xffa0, .last = 0xffa0, .hidden = true},  // halfwidth Hangul filler
    {.first = 0xfff9, .last = 0xfffb, .hidden = false},
    {.first = 0x110bd, .last = 0x110bd, .hidden = false},
    {.first = 0x110cd, .last = 0x110cd, .hidden = false},
    {.first = 0x13430, .last = 0x1343f, .hidden = false},
    {.first = 0x1bca0, .last = 0x1bca3, .hidden = true},  // shorthand format controls
    {.first = 0x1d173, .last = 0x1d17a, .hidden = true},  // musical format controls
    {.first = 0xe0000, .last = 0xe007f, .hidden = true},  // tag characters
    {.first = 0xf0000, .last = 0x10ffff, .hidden = false},
};

const Escaped* escapedRange(char32_t codePoint) {
  for (const Escaped& range : kEscaped) {
    if (codePoint < range.first) return nullptr;
    if (codePoint <= range.last) return &range;
  }
  return nullptr;
}

// Whether `c` may stand in a scheme after its first letter.
bool schemeByte(char c) {
  return isAsciiLetter(c) || isAsciiDigit(c) || c == '+' || c == '-' || c == '.';
}

// Whether the "//" at `at` begins an address's authority: after "SCHEME:" or after '"'.
bool authorityStarts(std::string_view text, size_t at) {
  if (at > 0 && text[at - 1] == '"') return true;
  if (at < 2 || text[at - 1] != ':') return false;
  size_t start = at - 1;
  while (start > 0 && schemeByte(text[start - 1])) --start;
  // The scheme is the whole run of scheme bytes before the ':', and starts with a letter.
  return start < at - 1 && isAsciiLetter(text[start]);
}

}  // namespace

bool hiddenCodePoint(char32_t codePoint) {
  const Escaped* range = escapedRange(codePoint);
  return range != nullptr && range->hidden;
}

bool unprintableCodePoint(char32_t codePoint) {
  return (codePoint & 0xfffe) == 0xfffe || escapedRange(codePoint) != nullptr;
}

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
    } else if (codePoint >= 0x80 && !unprintableCodePoint(codePoint)) {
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

std::string shellWord(std::string_view word) {
  const auto plain = [](char c) {
    return isAsciiLetter(c) || isAsciiDigit(c) ||
           std::string_view("/._-+:,@%=").find(c) != std::string_view::npos;
  };
  if (!word.empty() && std::all_of(word.begin(), word.end(), plain)) return std::string(word);
  if (word.find_first_of("\"\\$`!") == std::string_view::npos) {
    return "\"" + std::string(word) + "\"";
  }
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out += "'";
  return out;
}

std::string hidePasswords(std::string_view text) {
  std::string out;
  size_t done = 0;  // text before this is in `out`
  for (size_t at = text.find("//"); at != std::string_view::npos; at = text.find("//", at + 2)) {
    if (!authorityStarts(text, at)) continue;
    const size_t start = at + 2;
    size_t end = start;
    while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '#' &&
           text[end] != ' ' && !isAsciiControl(text[end])) {
      ++end;
    }
    const std::string_view authority = text.substr(start, end - start);
    const size_t atSign = authority.rfind('@');
    const size_t colon = authority.find(':');
    // A colon before the last "@" begins a password; an empty one is left as it is.
    if (atSign != std::string_view::npos && colon != std::string_view::npos && colon + 1 < atSign) {
      out.append(text.substr(done, start + colon + 1 - done));
      out += "***";
      done = start + atSign;
    }
    at = end - 2;  // the next "//" is searched for after this authority
  }
  out.append(text.substr(done));
  return out;
}

std::string brokenEscape(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && !validEscapeAt(text, i)) {
      return "invalid URL escape " + quoteText(text.substr(i, 3));
    }
  }
  return {};
}

}  // namespace tagcrawl
