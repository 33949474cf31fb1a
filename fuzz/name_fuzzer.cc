// Fuzzes the naming of pictures: the input is a picture's address.
//
// Properties: the last segment is a suffix of the address without '/'; decoding fails only
// for a '%' without two hex digits, with the "invalid URL escape" message, and otherwise gives
// the bytes the escapes stand for (escaping every byte of a name and decoding gives it back);
// a usable name is never empty, ".", ".." and never holds '/', so the file stays in the
// download directory; the name as a line shows it holds nothing a terminal acts on (no ASCII
// or C1 control, no stray byte 0x80 to 0x9F, nothing that reorders text or shows as nothing),
// and escaping it again changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "download/names.h"
#include "report/report.h"
#include "text/text.h"

namespace {

bool wellEscaped(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') continue;
    if (i + 2 >= raw.size() || !tagcrawl::isHexDigit(raw[i + 1]) ||
        !tagcrawl::isHexDigit(raw[i + 2])) {
      return false;
    }
    i += 2;
  }
  return true;
}

size_t countOf(std::string_view text, char c) {
  size_t n = 0;
  for (char x : text) n += x == c;
  return n;
}

// Whether `shown` holds nothing that a terminal would act on or show otherwise than written.
bool safeOnTerminal(std::string_view shown) {
  static constexpr char32_t kActing[][2] = {
      {0x00, 0x1f},     {0x7f, 0x9f},     {0xad, 0xad},     {0x34f, 0x34f},   {0x61c, 0x61c},
      {0x115f, 0x1160}, {0x180e, 0x180e}, {0x200b, 0x200f}, {0x2028, 0x202e}, {0x2060, 0x2064},
      {0x2066, 0x2069}, {0x3164, 0x3164}, {0xfeff, 0xfeff}, {0xffa0, 0xffa0}, {0xe0000, 0xe007f}};
  while (!shown.empty()) {
    char32_t codePoint;
    size_t length = tagcrawl::utf8Sequence(shown, &codePoint);
    if (length == 0) {
      if (static_cast<unsigned char>(shown[0]) <= 0x9f) return false;
      length = 1;
    } else {
      for (const auto& range : kActing) {
        if (codePoint >= range[0] && codePoint <= range[1]) return false;
      }
    }
    shown.remove_prefix(length);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view url(reinterpret_cast<const char*>(data), size);

  std::string segment = tagcrawl::lastSegment(url);
  FUZZ_CHECK(segment.find('/') == std::string::npos);
  FUZZ_CHECK(url.ends_with(segment));
  FUZZ_CHECK(segment.size() == url.size() || url[url.size() - segment.size() - 1] == '/');

  for (std::string_view raw : {std::string_view(segment), url}) {
    std::string name = "stale", message;
    bool ok = tagcrawl::decodeName(raw, &name, &message);
    FUZZ_CHECK(ok == wellEscaped(raw));
    if (!ok) {
      FUZZ_CHECK(message.starts_with("invalid URL escape \"%"));
      continue;
    }
    // Each escape is three bytes that become one.
    FUZZ_CHECK(name.size() == raw.size() - 2 * countOf(raw, '%'));
    if (raw.find('%') == std::string_view::npos) FUZZ_CHECK(name == raw);

    const std::string shown = tagcrawl::escapeControl(name);
    FUZZ_CHECK(safeOnTerminal(shown));
    FUZZ_CHECK(tagcrawl::escapeControl(shown) == shown);

    bool usable = tagcrawl::usableName(name);
    if (usable) {
      FUZZ_CHECK(!name.empty() && name != "." && name != "..");
      FUZZ_CHECK(name.find('/') == std::string::npos);
    }
    FUZZ_CHECK(usable == (!name.empty() && name != "." && name != ".." &&
                          name.find('/') == std::string::npos));

    // Escaping every byte and decoding gives the name back.
    std::string escaped;
    for (unsigned char c : name) {
      escaped += '%';
      tagcrawl::appendHex(&escaped, c, 2);
    }
    std::string back;
    FUZZ_CHECK(tagcrawl::decodeName(escaped, &back, &message));
    FUZZ_CHECK(back == name);
  }
  return 0;
}
