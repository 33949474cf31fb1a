// What messages show of text taken from outside: the list of code points that are shown
// escaped, the quoting of a value, and addresses with their passwords hidden.
#pragma once

#include <string>
#include <string_view>

namespace tagcrawl {

// Whether every line shows the non-ASCII code point `codePoint` escaped: the C1 controls, and
// the code points a terminal shows as nothing or that change how the text around them shows
// (the soft hyphen, the combining grapheme joiner, the Hangul fillers, the Mongolian vowel
// separator, the zero-width characters and direction marks, the line and paragraph
// separators, the direction embeddings, overrides and isolates, the word joiner, invisible
// operators and other format characters of U+2060 to U+2064 and U+2066 to U+206F, the byte
// order mark, the shorthand and musical format controls, the tag characters U+E0000 to
// U+E007F).
bool hiddenCodePoint(char32_t codePoint);

// Whether a quoted value shows the non-ASCII code point `codePoint` escaped: the hidden ones
// above, and those that show but not as what they are (separators other than the ASCII
// space, the other format characters, private use, noncharacters). Unassigned code points
// are shown as they are.
bool unprintableCodePoint(char32_t codePoint);

// `text` in double quotes, for a message. A backslash goes before '"' and '\'; the controls
// BEL, BS, FF, LF, CR, HT and VT become \a \b \f \n \r \t \v; the other ASCII controls, DEL
// and every byte that is not part of well-formed UTF-8 become \xNN; the unprintable code
// points (above) become \uNNNN, or \UNNNNNNNN past U+FFFF. Hexadecimal digits are lower case;
// every other character stands as it is.
std::string quoteText(std::string_view text);

// `word` as a shell reads it back as one word, with nothing in it expanded, for a command a
// message suggests: as it is when it holds only letters, digits and / . _ - + : , @ % =; in
// double quotes when nothing in it means anything there (no '"', '\', '$', '`' or '!');
// else in single quotes, a single quote in it written '\''.
std::string shellWord(std::string_view word);

// `text` with the password of every address in it shown as "***": in "SCHEME://USER:PASSWORD@"
// (and in a quoted reference without a scheme, "\"//USER:PASSWORD@"), where the address's
// authority runs up to the first '/', '?', '#', space or control byte and its user
// information up to the authority's last '@', what follows the first ':' of the user
// information. An empty password, and the rest of the text, stay as they are.
std::string hidePasswords(std::string_view text);

// Why `text` is not well escaped: `invalid URL escape "%zz"` for its first '%' without two
// hexadecimal digits, quoted with what follows it up to three bytes; "" when every '%' begins an
// escape.
std::string brokenEscape(std::string_view text);

}  // namespace tagcrawl
