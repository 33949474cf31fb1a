// Small helpers over bytes and text, shared by the program and its fuzzers: ASCII character
// classes and letter case, hexadecimal digits, UTF-8 sequences, whole writes to a descriptor
// and the message of a failed system call. Pure, except writeAll; no global state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tagcrawl {

// Whether `c` is one of the ASCII digits 0 to 9.
constexpr bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// Whether `c` is one of the ASCII letters a to z and A to Z.
constexpr bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether `c` is a control byte: 0 to 31, or 127.
constexpr bool isAsciiControl(char c) {
  return static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) == 127;
}

// The value of the hexadecimal digit `c` (0-9, a-f, A-F), or -1 for any other byte.
constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether `c` is a hexadecimal digit (0-9, a-f, A-F).
constexpr bool isHexDigit(char c) { return hexValue(c) >= 0; }

// `c` with the ASCII letters A to Z made lower case; every other byte as it is.
constexpr char toLowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `text` with the ASCII letters made lower case; every other byte as it is.
std::string lowerAscii(std::string_view text);

// `text` without the spaces and tabs at either end, as the value of an HTTP header is read.
std::string_view trim(std::string_view text);

// Whether `a` and `b` are the same bytes once their ASCII letters are made lower case.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);

// Appends the `digits` lowest hexadecimal digits of `value`, most significant first, in lower
// case (appendHex) or upper case (appendUpperHex): appendHex(&s, 0x1f, 4) appends "001f".
void appendHex(std::string* out, uint32_t value, int digits);
void appendUpperHex(std::string* out, uint32_t value, int digits);

// Appends the escape that messages show a byte by, \xNN (appendByteEscape), or a code point
// by: \xNN below U+0080, \uNNNN up to U+FFFF, \UNNNNNNNN beyond (appendCodePointEscape).
// Hexadecimal digits are lower case.
void appendByteEscape(std::string* out, unsigned char byte);
void appendCodePointEscape(std::string* out, char32_t codePoint);

// The length (1 to 4) of the well-formed UTF-8 sequence that `text` starts with, or 0 when it
// starts with none: empty text, a stray continuation byte, a cut sequence, an overlong form, an
// encoded surrogate or a code point past U+10FFFF. When the length is not 0 and `codePoint` is
// not null, sets `*codePoint` to the sequence's code point.
std::size_t utf8Sequence(std::string_view text, char32_t* codePoint = nullptr);

// Whether all of `text` is well-formed UTF-8 (empty text is).
bool validUtf8(std::string_view text);

// Writes all of `data` to the descriptor `fd`, going on after partial writes and writes
// interrupted by a signal. False, with errno set, when a write fails; `written`, when given,
// then says how many of the bytes went out before it.
bool writeAll(int fd, std::string_view data, size_t* written = nullptr);

// The message of a failed system call: "OP WHAT: REASON", `what` being what it acted on and
// the reason the text of the errno value `error`, as in "open /x/y.part: Permission denied".
std::string systemError(std::string_view op, std::string_view what, int error);

// Whether `message`, made by systemError, tells of a file system that has no room left: its
// reason is that of ENOSPC (no space left on the device) or EDQUOT (the quota is used up).
bool noRoomLeft(std::string_view message);

// `n` and `noun`, with an "s" after the noun unless `n` is 1: "1 page", "3 pictures".
std::string counted(int64_t n, std::string_view noun);

// A number of bytes for a person: "512 B", then with one decimal in KiB, MiB, GiB or TiB
// ("1.2 MiB", "41.0 KiB"), the largest unit that leaves at least 1.
std::string byteAmount(double bytes);

}  // namespace tagcrawl
