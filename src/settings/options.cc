#include "settings/options.h"

#include <algorithm>
#include <optional>
#include <utility>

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

// One word of the command line, read as an option.
struct OptionWord {
  enum Kind {
    kOption,       // "-name" or "--name", either maybe with "=value"
    kNotAnOption,  // a word that does not start with a dash, or a lone "-": the options end
    kEndMark,      // "--": the options end, and the word goes with them
    kBadSyntax,    // a name that starts with "-" or "="
  };
  Kind kind = kOption;
  std::string_view name;
  std::optional<std::string_view> value;  // what follows the first "=", when there is one
};

// What the command-line word `arg` is as an option (see OptionWord).
OptionWord readOptionWord(std::string_view arg) {
  if (arg.size() < 2 || arg[0] != '-') return {OptionWord::kNotAnOption, {}, {}};
  if (arg == "--") return {OptionWord::kEndMark, {}, {}};
  OptionWord word{OptionWord::kOption, arg.substr(arg[1] == '-' ? 2 : 1), std::nullopt};
  if (word.name[0] == '-' || word.name[0] == '=') return {OptionWord::kBadSyntax, {}, {}};
  if (size_t equals = word.name.find('='); equals != std::string_view::npos) {
    word.value = word.name.substr(equals + 1);
    word.name = word.name.substr(0, equals);
  }
  return word;
}

// Sets `option` from `word`: the boolean from its truth word (true without one), a text option
// from its value or else from the next word, args[*next], which it then takes. False with the
// parser's error line in `message` for a bad truth word or a missing value.
bool setOption(const OptionInfo& option, const OptionWord& word,
               const std::vector<std::string>& args, size_t* next, Options* options,
               std::string* message) {
  const std::string name(word.name);
  if (!option.isText) {
    bool truth = true;
    if (word.value && !parseTruthWord(*word.value, &truth)) {
      *message =
          "invalid boolean value " + quoteText(*word.value) + " for -" + name + ": parse error";
      return false;
    }
    options->safemode = truth;
    return true;
  }
  if (word.value) {
    *textField(options, name) = std::string(*word.value);
    return true;
  }
  if (*next == args.size()) {
    *message = "flag needs an argument: -" + name;
    return false;
  }
  *textField(options, name) = args[(*next)++];
  return true;
}

ParseResult failed(std::string message) {
  return ParseResult{ParseOutcome::kError, std::move(message), {}};
}

}  // namespace

ParseResult parseCommandLine(const std::vector<std::string>& args, Options* options) {
  size_t next = 0;
  while (next < args.size()) {
    const OptionWord word = readOptionWord(args[next]);
    if (word.kind == OptionWord::kNotAnOption) break;
    ++next;
    if (word.kind == OptionWord::kEndMark) break;
    if (word.kind == OptionWord::kBadSyntax) return failed("bad flag syntax: " + args[next - 1]);
    const OptionInfo* option = findOption(word.name);
    if (option == nullptr) {
      if (word.name == "h" || word.name == "help") return {ParseOutcome::kHelp, "", {}};
      return failed("flag provided but not defined: -" + std::string(word.name));
    }
    std::string message;
    if (!setOption(*option, word, args, &next, options, &message)) return failed(message);
    recordPassed(options, word.name);
  }
  ParseResult done;
  done.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  return done;
}

std::string meantOptions(const std::vector<std::string>& args) {
  std::vector<std::string> words;  // shell words
  std::vector<std::string> tags;
  bool afterBareSafe = false;
  bool operands = false;  // after "--"
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    bool truth = false;
    if (operands || (std::exchange(afterBareSafe, false) && parseTruthWord(arg, &truth))) {
      if (operands) {
        tags.push_back(arg);
      } else {
        words.back() += "=" + arg;
      }
      continue;
    }
    const OptionWord word = readOptionWord(arg);
    if (word.kind == OptionWord::kEndMark) operands = true;
    if (word.kind == OptionWord::kNotAnOption && arg != "-") tags.push_back(arg);
    if (word.kind == OptionWord::kEndMark || word.kind == OptionWord::kNotAnOption) continue;
    const OptionInfo* option = word.kind == OptionWord::kOption ? findOption(word.name) : nullptr;
    const bool takesNext =
        option != nullptr && option->isText && !word.value && i + 1 < args.size();
    if (option != nullptr && option->name == "tags") {
      if (word.value) tags.emplace_back(*word.value);
      if (takesNext) tags.push_back(args[++i]);
      continue;
    }
    words.push_back(shellWord(arg));
    if (takesNext) words.push_back(shellWord(args[++i]));
    afterBareSafe = option != nullptr && !option->isText && !word.value;
  }
  if (!tags.empty()) {
    std::string joined = tags[0];
    for (size_t i = 1; i < tags.size(); ++i) joined += " " + tags[i];
    // A value that begins with a dash reads as an option unless it is joined to its name.
    words.push_back(joined.starts_with('-') ? "-tags=" + shellWord(joined)
                                            : "-tags " + shellWord(joined));
  }
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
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
