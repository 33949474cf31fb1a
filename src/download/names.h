// The pure rules of a picture's file name: the name its address gives and whether it may be
// written.
#pragma once

#include <string>
#include <string_view>

namespace tagcrawl {

// The text after the last "/" of `picURL` (all of it when there is none), verbatim.
std::string lastSegment(std::string_view picURL);

// Percent-decodes a path segment ("+" stays). False with `cause` set to
// `invalid URL escape "%zz"` for a "%" without two hex digits.
bool decodeName(std::string_view raw, std::string* name, std::string* cause);

// False for a name that must not be written: empty, ".", "..", or containing "/".
bool usableName(std::string_view name);

// Why a usable name still cannot be given to a picture, which is then given up: it holds a
// NUL byte, or it could be taken for one of the program's own partial files (it begins with
// "." and ends with ".part"). "" when it can.
std::string unwritableName(std::string_view name);

}  // namespace tagcrawl
