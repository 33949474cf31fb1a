/*
 * Takes a picture's file name from its address and judges it: lastSegment cuts out the raw
 * segment, decodeName decodes it, and usableName and unwritableName judge a name as given.
 */
#include "download/names.h"

#include "text/quote.h"
#include "text/text.h"

namespace tagcrawl {

std::string lastSegment(std::string_view picURL) {
  size_t slash = picURL.rfind('/');
  return std::string(slash == std::string_view::npos ? picURL : picURL.substr(slash + 1));
}

bool decodeName(std::string_view raw, std::string* name, std::string* cause) {
  name->clear();
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      name->push_back(raw[i]);
      continue;
    }
    // A digit past the end counts as -1, so a "%" cut short fails like a bad one.
    int hi = i + 1 < raw.size() ? hexValue(raw[i + 1]) : -1;
    int lo = i + 2 < raw.size() ? hexValue(raw[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      *cause = "invalid URL escape " + quoteText(raw.substr(i, 3));
      return false;
    }
    // "%2F" gives 2 * 16 + 15 = 47, a "/", so a name is to be judged after decoding.
    name->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

bool usableName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

std::string unwritableName(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return "file name holds a NUL byte";
  if (name.starts_with('.') && name.ends_with(".part"))
    return "file name is kept for partial files";
  return {};
}

}  // namespace tagcrawl
