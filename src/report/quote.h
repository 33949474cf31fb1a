// Quoting of text for messages.
#pragma once

#include <string>
#include <string_view>

namespace tagcrawl {

// Go-style %q quoting: double quotes, backslash escapes for quotes, backslashes and
// unprintable characters (bytes of invalid UTF-8 as \xNN).
std::string quoteText(std::string_view text);

}  // namespace tagcrawl
