#include "text/text.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tagcrawl {
namespace {

// Takes four bits at a time from the top: 0x1f with 4 digits uses shifts 12, 8, 4 and 0 and
// appends 0, 0, 1, f. `digits` must not exceed 8, since a shift of 32 or more is undefined for a
// 32-bit value; 0 appends nothing.
void appendDigits(std::string* out, uint32_t value, int digits, const char* alphabet) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out->push_back(alphabet[(value >> shift) & 0xf]);
  }
}

}  // namespace

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = toLowerAscii(c);
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (toLowerAscii(a[i]) != toLowerAscii(b[i])) return false;
  }
  return true;
}

void appendHex(std::string* out, uint32_t value, int digits) {
  appendDigits(out, value, digits, "0123456789abcdef");
}

void appendUpperHex(std::string* out, uint32_t value, int digits) {
  appendDigits(out, value, digits, "0123456789ABCDEF");
}

void appendByteEscape(std::string* out, unsigned char byte) {
  *out += "\\x";
  appendHex(out, byte, 2);
}

void appendCodePointEscape(std::string* out, char32_t codePoint) {
  if (codePoint < 0x80) {
    appendByteEscape(out, static_cast<unsigned char>(codePoint));
  } else if (codePoint < 0x10000) {
    *out += "\\u";
    appendHex(out, codePoint, 4);
  } else {
    *out += "\\U";
    appendHex(out, codePoint, 8);
  }
}

std::size_t utf8Sequence(std::string_view text, char32_t* codePoint) {
  if (text.empty()) return 0;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) {
    if (codePoint != nullptr) *codePoint = lead;
    return 1;
  }
  // The lead byte gives the length and the bits it carries; the second byte's range rules out
  // overlong forms (after E0 and F0), surrogates (after ED) and code points past U+10FFFF
  // (after F4).
  std::size_t length;
  char32_t value;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // Must come before the reads below, which index up to `length` - 1.
  if (text.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC.
    value = (value << 6) | (byte(i) & 0x3F);
  }
  if (codePoint != nullptr) *codePoint = value;
  return length;
}

bool validUtf8(std::string_view text) {
  while (!text.empty()) {
    std::size_t length = utf8Sequence(text);
    if (length == 0) return false;
    // `length` is at least 1 here, so the loop always moves on.
    text.remove_prefix(length);
  }
  return true;
}

bool writeAll(int fd, std::string_view data, size_t* written) {
  const size_t size = data.size();
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (written != nullptr) *written = size - data.size();
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (written != nullptr) *written = size;
  return true;
}

std::string systemError(std::string_view op, std::string_view what, int error) {
  std::string message(op);
  message += ' ';
  message += what;
  message += ": ";
  message += std::strerror(error);
  return message;
}

bool noRoomLeft(std::string_view message) {
  for (int error : {ENOSPC, EDQUOT}) {
    // Rebuilds the ending that systemError gives, colon included, so a path that merely contains
    // the reason does not match.
    std::string reason = std::string(": ") + std::strerror(error);
    if (message.ends_with(reason)) return true;
  }
  return false;
}

std::string counted(int64_t n, std::string_view noun) {
  std::string text = std::to_string(n);
  text += ' ';
  text += noun;
  if (n != 1) text += 's';
  return text;
}

std::string byteAmount(double bytes) {
  static const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  // Stops at index 4, the last unit, so larger amounts stay in TiB. 1258291 is divided twice, to
  // about 1.2, and gives "1.2 MiB".
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
  return text;
}

}  // namespace tagcrawl
