#include "settings/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tagcrawl {
namespace {

std::string joined(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args) text += "[" + arg + "]";
  return text;
}

TEST(OptionsTest, ParsesValuesAndStopsWhereOptionsEnd) {
  struct {
    std::vector<std::string> args;
    std::string path, tags, aspect, site;
    bool safemode;
    std::vector<std::string> passed;
    std::vector<std::string> rest;  // ignored
  } cases[] = {
      {{}, "", "", "", "konachan", false, {}, {}},
      {{"-tags", "long hair,blue eyes"},
       "",
       "long hair,blue eyes",
       "",
       "konachan",
       false,
       {"tags"},
       {}},
      {{"--tags=a=b", "--aspect", "16:9"},
       "",
       "a=b",
       "16:9",
       "konachan",
       false,
       {"tags", "aspect"},
       {}},
      // A text option takes the next argument whatever it looks like.
      {{"-tags", "-safe"}, "", "-safe", "", "konachan", false, {"tags"}, {}},
      {{"-tags", "--"}, "", "--", "", "konachan", false, {"tags"}, {}},
      {{"-dir", ""}, "", "", "", "konachan", false, {"dir"}, {}},
      // The boolean never takes the next argument: "false" ends the options.
      {{"-safe", "false", "-tags", "cat"},
       "",
       "",
       "",
       "konachan",
       true,
       {"safe"},
       {"false", "-tags", "cat"}},
      {{"-safe=false"}, "", "", "", "konachan", false, {"safe"}, {}},
      {{"-safe=T", "--safe=0"}, "", "", "", "konachan", false, {"safe"}, {}},
      {{"-site", "a", "-tags=t", "-site=b"}, "", "t", "", "b", false, {"site", "tags"}, {}},
      {{"-site=konachan", "-dir="}, "", "", "", "konachan", false, {"site", "dir"}, {}},
      {{"-dir=~/x"}, "~/x", "", "", "konachan", false, {"dir"}, {}},
      {{"-tags", "x", "-", "-site", "y"},
       "",
       "x",
       "",
       "konachan",
       false,
       {"tags"},
       {"-", "-site", "y"}},
      {{"--", "-site", "y"}, "", "", "", "konachan", false, {}, {"-site", "y"}},
      {{"cat", "-site", "y"}, "", "", "", "konachan", false, {}, {"cat", "-site", "y"}},
      {{"", "-site", "y"}, "", "", "", "konachan", false, {}, {"", "-site", "y"}},
      {{"-site=danbooru", "cat", "-nope"},
       "",
       "",
       "",
       "danbooru",
       false,
       {"site"},
       {"cat", "-nope"}},
  };
  for (const auto& c : cases) {
    Options options;
    const ParseResult result = parseCommandLine(c.args, &options);
    const std::string input = joined(c.args);
    EXPECT_EQ(result.outcome, ParseOutcome::kOk) << input << ": " << result.message;
    EXPECT_EQ(options.path, c.path) << input;
    EXPECT_EQ(options.tags, c.tags) << input;
    EXPECT_EQ(options.aspect, c.aspect) << input;
    EXPECT_EQ(options.site, c.site) << input;
    EXPECT_EQ(options.safemode, c.safemode) << input;
    EXPECT_EQ(options.passed, c.passed) << input;
    EXPECT_EQ(result.rest, c.rest) << input;
  }
}

TEST(OptionsTest, AcceptsEveryTruthWord) {
  struct {
    std::string word;
    bool value;
  } cases[] = {{"1", true},    {"t", true},      {"T", true},      {"TRUE", true},
               {"true", true}, {"True", true},   {"0", false},     {"f", false},
               {"F", false},   {"FALSE", false}, {"false", false}, {"False", false}};
  for (const auto& c : cases) {
    Options options;
    options.safemode = !c.value;
    EXPECT_EQ(parseCommandLine({"-safe=" + c.word}, &options).outcome, ParseOutcome::kOk) << c.word;
    EXPECT_EQ(options.safemode, c.value) << c.word;
  }
}

TEST(OptionsTest, ReportsErrorsWithTheParsersMessages) {
  struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-tags"}, "flag needs an argument: -tags"},
      {{"-site=a", "--site"}, "flag needs an argument: -site"},
      {{"-Tags=x"}, "flag provided but not defined: -Tags"},
      {{"--nope=1", "-tags"}, "flag provided but not defined: -nope"},
      {{"-hh"}, "flag provided but not defined: -hh"},
      {{"---tags"}, "bad flag syntax: ---tags"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-safe="}, "invalid boolean value \"\" for -safe: parse error"},
      {{"-safe=yes"}, "invalid boolean value \"yes\" for -safe: parse error"},
      {{"-safe= true"}, "invalid boolean value \" true\" for -safe: parse error"},
      {{"-safe=\"\n"}, "invalid boolean value \"\\\"\\n\" for -safe: parse error"},
  };
  for (const auto& c : cases) {
    Options options;
    const ParseResult result = parseCommandLine(c.args, &options);
    EXPECT_EQ(result.outcome, ParseOutcome::kError) << joined(c.args);
    EXPECT_EQ(result.message, c.message) << joined(c.args);
  }
}

TEST(OptionsTest, RecognisesHelpRequests) {
  const std::vector<std::string> help[] = {
      {"-h"}, {"-help"}, {"--h"}, {"--help"}, {"-help=x"}, {"--h="}, {"-tags", "a", "-h", "-nope"}};
  for (const auto& args : help) {
    Options options;
    EXPECT_EQ(parseCommandLine(args, &options).outcome, ParseOutcome::kHelp) << joined(args);
  }
  Options options;
  EXPECT_EQ(parseCommandLine({"-tags", "-h"}, &options).outcome, ParseOutcome::kOk);
  EXPECT_EQ(options.tags, "-h");
}

TEST(OptionsTest, IsFlagPassedComparesNamesExactly) {
  Options options;
  ASSERT_EQ(parseCommandLine({"-aspect=", "-site", "konachan"}, &options).outcome,
            ParseOutcome::kOk);
  EXPECT_TRUE(isFlagPassed(options, "aspect"));
  EXPECT_TRUE(isFlagPassed(options, "site"));
  for (const char* name : {"tags", "dir", "safe", "Site", "sit", "site ", ""}) {
    EXPECT_FALSE(isFlagPassed(options, name)) << name;
  }
}

TEST(OptionsTest, UsageListingIsOneElementPerLineGroup) {
  const std::vector<std::string> want = {
      "Usage of ./tagcrawl:\n",
      "  -aspect string\n    \tAspect ratio pics should have\n",
      "  -dir string\n    \tPath to safe pictures. Default is '~/pictures/$site/$tags'\n",
      "  -safe\n    \tSafemode to filter NSFW pictures. Default is false\n",
      "  -site string\n    \tSite to crawl from, either konachan or danbooru (default "
      "\"konachan\")\n",
      "  -tags string\n    \tTags used to filter search query.\n",
  };
  EXPECT_EQ(usageListing("./tagcrawl"), want);
}

}  // namespace
}  // namespace tagcrawl
