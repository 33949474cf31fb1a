/*
 * Takes the file name out of a picture's address, decodes it and decides whether a picture may
 * bear it. The checks belong after decoding, since "%2F" turns into a slash only then.
 */
#include "download/names.h"

#include "download/part_names.h"
#include "text/quote.h"
#include "text/text.h"

namespace tagcrawl {

std::string lastSegment(std::string_view picURL) {
  size_t slash = picURL.rfind('/');
  return std::string(slash == std::string_view::npos ? picURL : picURL.substr(slash + 1));
}

bool decodeName(std::string_view raw, std::string* name, std::string* cause) {
  name->clear();
  *cause = brokenEscape(raw);
  // Must precede the loop, which reads two digits after each "%" without a bounds check.
  if (!cause->empty()) return false;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      name->push_back(raw[i]);
      continue;
    }
    // "%41" gives 4 * 16 + 1 = 65, the letter "A".
    name->push_back(static_cast<char>(hexValue(raw[i + 1]) * 16 + hexValue(raw[i + 2])));
    i += 2;
  }
  return true;
}

bool usableName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

std::string unwritableName(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return "file name holds a NUL byte";
  if (isReservedName(name)) return "file name is kept for partial files";
  return {};
}

}  // namespace tagcrawl
