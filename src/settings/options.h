// The command line: the five options, their parser, the usage listing and isFlagPassed.
// The parser's syntax and messages are the program's interface: one or two dashes,
// -name=value or -name value for text options, -safe or -safe=WORD for the boolean, options
// end at the first non-option, a lone "-" or "--". Pure functions, no global state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tagcrawl {

// The option values as parsed, and the names set on the command line.
struct Options {
  std::string path;                 // -dir
  bool safemode = false;            // -safe
  std::string tags;                 // -tags
  std::string aspect;               // -aspect
  std::string site = "konachan";    // -site
  std::vector<std::string> passed;  // names of the options set, in order of appearance
};

enum class ParseOutcome { kOk, kHelp, kError };

struct ParseResult {
  ParseOutcome outcome = ParseOutcome::kOk;
  std::string message;            // for kError: the parser's error line, without a newline
  std::vector<std::string> rest;  // for kOk: the arguments after the options, which are ignored
};

// Parses `args` (the arguments after the program's name) into `options`. On kHelp and kError
// the caller prints (the error line and) the usage listing; exit statuses are 0 and 2.
ParseResult parseCommandLine(const std::vector<std::string>& args, Options* options);

// The options the command line `args` (the arguments after the program's name) probably
// meant, for a run whose options ended before -tags was given, as a shell reads them back
// (shellWord): every word that is not an option, and every word after "--", goes into one
// -tags value, in order with any -tags among them; a truth word right after a bare -safe is
// joined to it ("-safe=false"); a lone "-" and "--" are left out; the other options stay as
// written. "" when that leaves nothing.
std::string meantOptions(const std::vector<std::string>& args);

// The usage listing for `programName`: the "Usage of NAME:" header line and one entry per
// option in byte order of the names, each element ending in a newline, to be written with
// one write each.
std::vector<std::string> usageListing(std::string_view programName);

// True exactly when the option `name` was set on the command line, with any value.
bool isFlagPassed(const Options& options, std::string_view name);

}  // namespace tagcrawl
