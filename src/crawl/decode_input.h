// The two steps of the listing decoder beside Boost.JSON's parser: before the parse, a rewrite
// of what the parser would refuse although the page is acceptable; during it, the repair of
// the UTF-8 of each text field, which the handler runs as it keeps the field.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tagcrawl {

// Rewrites `body` where the parser would refuse it: \u escapes of surrogates that do not form
// a high-low pair become \uFFFD, and exponents of more than nine digits (too large for the
// parser's counter) become as many zeros; a number with an exponent is never kept, so its value
// does not matter. Only escapes inside strings and numbers outside them are looked at. Every
// rewrite keeps the length, so byte offsets stay those of `body`. Nothing when no byte changes.
std::optional<std::string> rewriteForParser(std::string_view body);

// `text` with one U+FFFD for each byte that is not part of a well-formed UTF-8 sequence.
std::string repairUtf8(std::string_view text);

}  // namespace tagcrawl
