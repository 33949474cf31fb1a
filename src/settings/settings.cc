#include "settings/settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "report/report.h"
#include "text/quote.h"
#include "text/text.h"

namespace tagcrawl {
namespace {

constexpr std::string_view kHomeForNetrc =
    "$HOME is not defined: it is needed for ~/.netrc (set NETRC to the credentials file, or "
    "to nothing for none)";

void replaceAll(std::string* text, char from, char to) {
  for (char& c : *text) {
    if (c == from) c = to;
  }
}

// A digit: decimal, or hexadecimal in a literal with the 0x prefix.
bool isDigit(char c, bool hex) { return hex ? isHexDigit(c) : isAsciiDigit(c); }

// An underscore may only stand between two digits, or between the base prefix and a digit.
bool underscoresWellPlaced(std::string_view text, bool hex) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  size_t i = 0;
  char saw = '^';  // '^' start, '0' digit or base prefix, '_' underscore, '!' anything else
  if (hex) {
    i = 2;
    saw = '0';
  }
  for (; i < text.size(); ++i) {
    if (isDigit(text[i], hex)) {
      saw = '0';
    } else if (text[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

// True when `text` is a whole floating-point literal: sign, decimal or hexadecimal mantissa,
// exponent (required for hexadecimal), underscores allowed in the digits.
bool isNumberLiteral(std::string_view text) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  bool hex = false;
  if (i + 2 < text.size() && text[i] == '0' && toLowerAscii(text[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  bool sawDot = false;
  bool sawDigits = false;
  bool underscores = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.' && !sawDot) {
      sawDot = true;
    } else if (isDigit(c, hex)) {
      sawDigits = true;
    } else {
      break;
    }
  }
  if (!sawDigits) return false;
  if (i < text.size() && toLowerAscii(text[i]) == (hex ? 'p' : 'e')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (i >= text.size() || !isAsciiDigit(text[i])) return false;
    for (; i < text.size() && (isAsciiDigit(text[i]) || text[i] == '_'); ++i) {
      if (text[i] == '_') underscores = true;
    }
  } else if (hex) {
    return false;
  }
  if (i != text.size()) return false;
  return !underscores || underscoresWellPlaced(text, hex);
}

}  // namespace

std::string normaliseTags(std::string tags) {
  replaceAll(&tags, ' ', '_');
  replaceAll(&tags, ',', '+');
  replaceAll(&tags, '=', ':');
  if (!tags.empty() && tags.back() == '\n') tags.pop_back();
  return tags;
}

std::string defaultPath(std::string_view homedir, std::string_view site, std::string_view tags) {
  std::string path(homedir);
  path += "/pictures/";
  path += site;
  path += "/";
  path += tags;
  return path;
}

bool tagsStayBelowSite(std::string_view tags) {
  while (true) {
    const size_t slash = tags.find('/');
    if (tags.substr(0, slash) == "..") return false;
    if (slash == std::string_view::npos) return true;
    tags.remove_prefix(slash + 1);
  }
}

std::string tagsLeaveSite(std::string_view tags) {
  return "the tags " + quoteText(tags) +
         " hold \"..\", which would lead the download directory out of the site's: choose one "
         "with -dir";
}

std::string createDirectory(const std::string& path) {
  // Every prefix ending before a "/" is a parent; mkdir on one that exists fails harmlessly.
  // Only the directory itself tells whether the whole path stands.
  int error = 0;
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    if (mkdir(path.substr(0, slash).c_str(), 0755) != 0 && errno != EEXIST) error = errno;
  }
  if (mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    if (error == 0) error = ENOTDIR;
  } else if (errno != ENOENT || error == 0) {
    error = errno;  // else a parent's failure is the cause
  }
  return systemError("creating", path, error);
}

double parseFloatPiece(std::string_view piece) {
  std::string_view magnitude = piece;
  bool negative = false;
  if (!magnitude.empty() && (magnitude[0] == '+' || magnitude[0] == '-')) {
    negative = magnitude[0] == '-';
    magnitude.remove_prefix(1);
  }
  if (equalsIgnoringAsciiCase(magnitude, "inf") || equalsIgnoringAsciiCase(magnitude, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (equalsIgnoringAsciiCase(piece, "nan")) return std::numeric_limits<double>::quiet_NaN();
  if (!isNumberLiteral(piece)) return 0;
  std::string digits;
  for (char c : piece) {
    if (c != '_') digits.push_back(c);
  }
  // strtod rounds correctly and gives an infinity of the right sign on overflow, which is the
  // value the ratio wants; the program runs in the C locale, so the point is ".".
  return std::strtod(digits.c_str(), nullptr);
}

bool computeRatio(const Options& options, double* ratio, std::string* message) {
  *ratio = 0;
  if (!isFlagPassed(options, "aspect")) return true;
  const std::string_view aspect = options.aspect;
  const size_t colon = aspect.find(':');
  double quotient = 0;
  if (colon != std::string_view::npos) {
    const std::string_view rest = aspect.substr(colon + 1);
    const double width = parseFloatPiece(aspect.substr(0, colon));
    const double height = parseFloatPiece(rest.substr(0, rest.find(':')));
    quotient = width / height;
  }
  // No picture has a ratio of 0, an infinity or NaN: such a value would walk every page of
  // the query and store nothing.
  if (!std::isfinite(quotient) || quotient <= 0) {
    *message = "invalid value " + quoteText(aspect) +
               " for flag -aspect: want WIDTH:HEIGHT, for example 16:9";
    return false;
  }
  *ratio = quotient;
  return true;
}

std::string netrcFile(const char* netrc, std::string_view homedir) {
  if (netrc != nullptr) return netrc;
  return std::string(homedir) + "/.netrc";
}

namespace {

// The words, each in double quotes and after a space: ` "cat" "dog"`.
std::string quotedWords(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += " " + quoteText(word);
  return text;
}

}  // namespace

std::string ignoredArguments(const std::vector<std::string>& rest) {
  return "ignoring arguments after the options:" + quotedWords(rest);
}

std::string forgottenTags(const std::vector<std::string>& args,
                          const std::vector<std::string>& rest) {
  const std::string line =
      "words after the options are not read, and without -tags the run would walk the whole "
      "site:" +
      quotedWords(rest);
  const std::string meant = meantOptions(args);
  if (meant.empty()) return line + "; give the tags with -tags, or no words to walk the whole site";
  return line + "; did you mean " + meant + "?";
}

namespace {

// Prints the usage listing for `programName` and ends the run with `status`: false.
bool usageAndEnd(std::string_view programName, int status, int* exitStatus) {
  for (const std::string& element : usageListing(escapeControl(programName))) printRaw(element);
  *exitStatus = status;
  return false;
}

// Reads the command line into `settings`: the options and the ratio, and names the words left
// after the options as ignored when -tags was given. False with the status in `exitStatus`
// when the run ends here: 0 for a help request, 2 for a command-line error, each after the
// usage listing, and 2 for words after the options without -tags, after the one line that
// says so (nothing was asked for or made yet).
bool readCommandLine(int argc, char** argv, Settings* settings, int* exitStatus) {
  const std::string_view programName = argc > 0 ? argv[0] : "tagcrawl";
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const ParseResult parsed = parseCommandLine(args, &settings->options);
  if (parsed.outcome == ParseOutcome::kHelp) return usageAndEnd(programName, 0, exitStatus);
  if (parsed.outcome == ParseOutcome::kError) {
    printRaw(escapeControl(parsed.message) + "\n");
    return usageAndEnd(programName, 2, exitStatus);
  }
  if (!parsed.rest.empty() && !isFlagPassed(settings->options, "tags")) {
    printError(forgottenTags(args, parsed.rest));
    *exitStatus = 2;
    return false;
  }
  // A malformed -aspect is refused with the other command-line errors, before anything is
  // created on disk; the ratio itself is only used once the directory exists.
  std::string aspectError;
  if (!computeRatio(settings->options, &settings->ratio, &aspectError)) {
    printRaw(aspectError + "\n");
    return usageAndEnd(programName, 2, exitStatus);
  }
  if (!parsed.rest.empty()) printError(ignoredArguments(parsed.rest));
  return true;
}

// Reads HOME and NETRC into `settings`. HOME is needed for the default directory and for
// ~/.netrc; NETRC set, also to nothing, says where the credentials are (or that there are
// none) without it. False after a stamped line when HOME is unset or empty and needed.
bool readEnvironment(Settings* settings) {
  const char* netrc = std::getenv("NETRC");
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    if (settings->options.path.empty() || netrc == nullptr) {
      printError(settings->options.path.empty() ? "$HOME is not defined" : kHomeForNetrc);
      return false;
    }
  } else {
    settings->homedir = home;
  }
  settings->netrcFile = netrcFile(netrc, settings->homedir);
  return true;
}

// Chooses the download directory, -dir or else the default one for the site and the
// normalised tags, and creates it. False after a stamped line when it cannot be created.
bool makeDownloadDirectory(Settings* settings) {
  const Options& options = settings->options;
  settings->default_path = defaultPath(settings->homedir, options.site, options.tags);
  settings->filepath = options.path.empty() ? settings->default_path : options.path;
  if (std::string error = createDirectory(settings->filepath); !error.empty()) {
    printError(error);
    return false;
  }
  return true;
}

}  // namespace

bool startUp(int argc, char** argv, Settings* settings, int* exitStatus) {
  if (!readCommandLine(argc, argv, settings, exitStatus)) return false;
  settings->options.tags = normaliseTags(settings->options.tags);
  if (settings->options.path.empty() && !tagsStayBelowSite(settings->options.tags)) {
    printError(tagsLeaveSite(settings->options.tags));
    *exitStatus = 2;
    return false;
  }
  if (readEnvironment(settings) && makeDownloadDirectory(settings)) return true;
  *exitStatus = 1;
  return false;
}

}  // namespace tagcrawl
