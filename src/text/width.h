// How many terminal columns text takes, from a table built into the program (Unicode 14, made
// by tools/unicode-width), so that the count does not depend on the locale or the C library.
// Pure; no global state.
#pragma once

namespace tagcrawl {

// The columns a terminal gives `codePoint`: 0 for combining and enclosing marks, format
// characters other than the soft hyphen, and the Hangul vowels and final consonants that join
// the syllable before them; 2 for East Asian wide and full-width characters (CJK, kana,
// Hangul syllables, most emoji); 1 for every other (ASCII controls are never shown raw).
int codePointColumns(char32_t codePoint);

}  // namespace tagcrawl
