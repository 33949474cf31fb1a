#include "settings/options.h"

#include <algorithm>

#include "text/quote.h"

namespace tagcrawl {
namespace {

struct OptionInfo {
  std::string_view name;
  bool isText;
  std::string_view description;
  std::string_view defaultValue;  // shown in the usage listing when not empty
};

// In byte order of the names, which is the order of the usage listing.
constexpr OptionInfo kOptions[] = {
    {"aspect", true, "Aspect ratio pics should have", ""},
    {"dir", true, "Path to safe pictures. Default is '~/pictures/$site/$tags'", ""},
    {"safe", false, "Safemode to filter NSFW pictures. Default is false", ""},
    {"site", true, "Site to crawl from, either konachan or danbooru", "konachan"},
    {"tags", true, "Tags used to filter search query.", ""},
};

const OptionInfo* findOption(std::string_view name) {
  for (const OptionInfo& option : kOptions) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

// The truth words the boolean option accepts; anything else, also "", is refused.
bool parseTruthWord(std::string_view word, bool* value) {
  constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), word) != std::end(kTrue)) {
    *value = true;
    return true;
  }
  if (std::find(std::begin(kFalse), std::end(kFalse), word) != std::end(kFalse)) {
    *value = false;
    return true;
  }
  return false;
}

std::string* textField(Options* options, std::string_view name) {
  if (name == "dir") return &options->path;
  if (name == "tags") return &options->tags;
  if (name == "aspect") return &options->aspect;
  return &options->site;
}

void recordPassed(Options* options, std::string_view name) {
  if (!isFlagPassed(*options, name)) options->passed.emplace_back(name);
}

}  // namespace

ParseResult parseCommandLine(const std::vector<std::string>& args, Options* options) {
  const auto fail = [](std::string message) {
    return ParseResult{ParseOutcome::kError, std::move(message), {}};
  };
  size_t next = 0;
  ParseResult done;
  for (; next < args.size();) {
    const std::string& arg = args[next];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is consumed with them
        ++next;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    ++next;

    bool hasValue = false;
    std::string_view value;
    if (size_t equals = name.find('='); equals != std::string_view::npos) {
      hasValue = true;
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }

    const OptionInfo* option = findOption(name);
    if (option == nullptr) {
      if (name == "h" || name == "help") return {ParseOutcome::kHelp, "", {}};
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (!option->isText) {
      bool truth = true;
      if (hasValue && !parseTruthWord(value, &truth)) {
        return fail("invalid boolean value " + quoteText(value) + " for -" + std::string(name) +
                    ": parse error");
      }
      options->safemode = truth;
    } else {
      if (!hasValue) {
        if (next == args.size()) return fail("flag needs an argument: -" + std::string(name));
        value = args[next++];
      }
      *textField(options, name) = std::string(value);
    }
    recordPassed(options, name);
  }
  done.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  return done;
}

std::vector<std::string> usageListing(std::string_view programName) {
  std::vector<std::string> listing;
  listing.push_back("Usage of " + std::string(programName) + ":\n");
  for (const OptionInfo& option : kOptions) {
    std::string entry = "  -" + std::string(option.name);
    if (option.isText) entry += " string";
    entry += "\n    \t";
    entry += option.description;
    if (!option.defaultValue.empty()) entry += " (default " + quoteText(option.defaultValue) + ")";
    entry += "\n";
    listing.push_back(std::move(entry));
  }
  return listing;
}

bool isFlagPassed(const Options& options, std::string_view name) {
  return std::find(options.passed.begin(), options.passed.end(), name) != options.passed.end();
}

}  // namespace tagcrawl
