// Start-up: derived values from the options and the environment. Everything here is set once
// on the main thread before the first request and only read afterwards.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "settings/options.h"

namespace tagcrawl {

struct Settings {
  Options options;           // options.tags holds the normalised tags
  std::string homedir;       // "" when HOME is unset and not needed
  std::string default_path;  // homedir/pictures/site/tags
  std::string filepath;      // the download directory used; it stands when start-up succeeds
  std::string netrcFile;     // the credentials file, "" for none
  double ratio = 0;          // width / height asked for; 0 when -aspect was not given
};

// Replaces " " by "_", "," by "+", "=" by ":", then drops one final "\n".
std::string normaliseTags(std::string tags);

// homedir + "/pictures/" + site + "/" + tags.
std::string defaultPath(std::string_view homedir, std::string_view site, std::string_view tags);

// Whether the normalised `tags`, joined below the site's directory as defaultPath does, name a
// directory below it: false when one of their components is "..". A component is the text
// between two "/" of the normalised tags, or before the first or after the last; the
// normalisation has turned spaces into "_", commas into "+" and "=" into ":" and dropped one
// final newline before, so the typed " ../x" is "_../x" and stays below, while "..\n" is "..".
// "." and empty components stay where they are.
bool tagsStayBelowSite(std::string_view tags);

// The line that refuses tags that would lead the default directory out of the site's.
std::string tagsLeaveSite(std::string_view tags);

// Creates `path` and its missing parents with mode 0755 less the umask. Returns "" when the
// directory stands, else why not ("creating PATH: reason"), and start-up ends the run with it.
std::string createDirectory(const std::string& path);

// Parses one aspect piece as a floating-point literal: an optional sign, then either decimal
// digits with at most one point (a digit on at least one side) and an optional exponent (e or
// E, an optional sign, digits), or 0x or 0X, hexadecimal digits with at most one point and a
// required binary exponent (p or P, an optional sign, decimal digits). A single underscore may
// stand between two digits, or between 0x and a digit. Also inf or infinity with an optional
// sign, and nan without one, in any letter case. Returns 0 for text that is not such a
// literal, and an infinity of the piece's sign when it is beyond the double range.
double parseFloatPiece(std::string_view piece);

// Computes the ratio from options.aspect when -aspect was passed (0 otherwise): the first
// piece divided by the second. Returns false with the error line in `message` when the value
// has no ":" or the quotient is not a finite number greater than 0 (no picture could match).
bool computeRatio(const Options& options, double* ratio, std::string* message);

// The netrc file that https requests take credentials from: `netrc` (the value of NETRC) when
// it is set, the empty text meaning none; else homedir + "/.netrc".
std::string netrcFile(const char* netrc, std::string_view homedir);

// The line that names the words left after the options, each in double quotes:
// `ignoring arguments after the options: "cat" "dog"`.
std::string ignoredArguments(const std::vector<std::string>& rest);

// The line that refuses a run whose options ended before -tags was given, leaving the words
// `rest` of the command line `args`, which would be ignored while the run walks the whole
// site: names the words, each in double quotes, and the options probably meant
// (meantOptions): `words after the options are not read, and without -tags the run would walk
// the whole site: "blue" "sky"; did you mean -tags "blue sky"?`.
std::string forgottenTags(const std::vector<std::string>& args,
                          const std::vector<std::string>& rest);

// The whole start-up for argv: parses the command line, reads HOME and NETRC, normalises the
// tags, chooses and creates the download directory, computes the ratio, filling `settings`.
// Words left after the options are named on standard error as ignored when -tags was given;
// without it they end the run (forgottenTags). Returns false when the run ends here, with the
// status to end it with in `exitStatus`: 0 after printing the usage listing for a help
// request, 2 after a command-line error and the listing or the line for words without -tags,
// 2 after the stamped line of tagsLeaveSite for tags that would name the default directory out
// of the site's (with no -dir, or an empty one), before anything is created, 1 after a stamped
// line for an unset or empty HOME that is needed (for the default directory, or for ~/.netrc
// when NETRC is unset) or for a download directory that cannot be created.
bool startUp(int argc, char** argv, Settings* settings, int* exitStatus);

}  // namespace tagcrawl
