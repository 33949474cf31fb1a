// Quoting of text for messages.
#pragma once

#include <string>
#include <string_view>

namespace tagcrawl {

// `text` in double quotes, for a message. A backslash goes before '"' and '\'; the controls
// BEL, BS, FF, LF, CR, HT and VT become \a \b \f \n \r \t \v; the other ASCII controls, DEL
// and every byte that is not part of well-formed UTF-8 become \xNN; the non-ASCII code points
// that do not print (C1 controls, separators other than the ASCII space, format characters,
// private use, noncharacters) become \uNNNN, or \UNNNNNNNN past U+FFFF. Hexadecimal digits are
// lower case; every other character stands as it is.
std::string quoteText(std::string_view text);

}  // namespace tagcrawl
