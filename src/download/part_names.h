// The names of the run's own files in a download directory, spelled out here and nowhere
// else: a picture's partial file ".NAME.part", which a later run may go on from, and a
// temporary file ".tagcrawl-XXXXXXXX.part" (8 letters or digits), which no run goes on from.
// Both are hidden and end in ".part", so that the shell pattern ".*.part" takes every one of
// them. Pure functions, safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tagcrawl {

// The shell pattern that takes every partial and temporary file of a directory: ".*.part".
inline constexpr std::string_view kPartFilePattern = ".*.part";

// The name of the partial file of the picture `name`: ".NAME.part".
std::string partialFileNameOf(std::string_view name);

// A fresh temporary file name: ".tagcrawl-", 8 random letters or digits, ".part".
std::string randomTempFileName();

// Whether `name` is one that randomTempFileName makes: ".tagcrawl-" and 8 letters or digits,
// then ".part".
bool isTempFileName(std::string_view name);

// Whether an entry called `name` is a picture's partial file: "." and a name, then ".part",
// other than the temporary files, which no run goes on from.
bool isPartialFileName(std::string_view name);

// Whether the shell pattern ".*.part" takes an entry called `name`: a dot, anything, ".part".
bool matchesPartFilePattern(std::string_view name);

// Whether a picture called `name` could be taken for one of the run's own files: it begins
// with "." and ends with ".part".
bool isReservedName(std::string_view name);

}  // namespace tagcrawl
