// Start-up: derived values from the options and the environment. Everything here is set once
// on the main thread before the first request and only read afterwards.
#pragma once

#include <string>
#include <string_view>

#include "settings/options.h"

namespace tagcrawl {

struct Settings {
  Options options;           // options.tags holds the normalised tags
  std::string homedir;
  std::string default_path;  // homedir/pictures/site/tags
  std::string filepath;      // the download directory used
  double ratio = 0;          // width / height asked for; 0 when -aspect was not given
};

// Replaces " " by "_", "," by "+", "=" by ":", then drops one final "\n".
std::string normaliseTags(std::string tags);

// homedir + "/pictures/" + site + "/" + tags.
std::string defaultPath(std::string_view homedir, std::string_view site, std::string_view tags);

// Creates `path` and its missing parents with mode 0755 less the umask; failures are ignored.
void createDirectory(const std::string& path);

// Parses one aspect piece as a Go-syntax float literal (sign, decimal or hex with p exponent,
// single underscores between digits, inf/infinity/nan). Returns 0 for text that is not a
// number, and an infinity of the piece's sign when it is beyond the double range.
double parseFloatPiece(std::string_view piece);

// Computes the ratio from options.aspect when -aspect was passed (0 otherwise). Returns false
// with the error line in `message` when the value has no ":".
bool computeRatio(const Options& options, double* ratio, std::string* message);

// The whole start-up for argv: parses the command line (printing the usage listing and
// exiting 0 on help, 2 on a command-line error), reads HOME (fatal when unset or empty),
// normalises the tags, chooses and creates the download directory, computes the ratio.
Settings startUp(int argc, char** argv);

}  // namespace tagcrawl
