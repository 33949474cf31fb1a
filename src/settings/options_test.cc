/*
 * Exercises the command-line parser and the helpers that work on its result or on the same
 * arguments. Tables of argument lists go through parseCommandLine into an Options of their own,
 * and the tests compare the outcome with the stored values, the passed names, the words left over
 * or the message. The rest checks isFlagPassed on a parsed Options, meantOptions on whole argument
 * lists, and the listing of usageListing. Expected texts are spelled out in full, so a change of
 * wording or spacing fails here.
 */
#include "settings/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tagcrawl {
namespace {

// Each argument stands in its own brackets so that a failure message shows where it ends, also
// when it is empty or holds spaces: {"-dir", ""} prints as [-dir][].
std::string joined(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args) text += "[" + arg + "]";
  return text;
}

// Long for its table of cases, which a reader takes row by row; the steps are few.
TEST(OptionsTest, ParsesValuesAndStopsWhereOptionsEnd) {
  // A row leaves out the fields that stay at their defaults here. The site is named in every row
  // because the parser's own default is not empty: without -site it is "konachan".
  struct {
    std::vector<std::string> args;
    std::string path = "";
    std::string tags = "";
    std::string aspect = "";
    std::string site;
    bool safemode = false;
    // The names without dashes, once each, in the order they first appeared: -site a -tags=t
    // -site=b expects {"site", "tags"}, while the site itself takes the later value "b".
    std::vector<std::string> passed = {};
    std::vector<std::string> rest = {};  // ignored
  } cases[] = {
      {.args = {}, .site = "konachan"},
      {.args = {"-tags", "long hair,blue eyes"},
       .tags = "long hair,blue eyes",
       .site = "konachan",
       .passed = {"tags"}},
      {.args = {"--tags=a=b", "--aspect", "16:9"},
       .tags = "a=b",
       .aspect = "16:9",
       .site = "konachan",
       .passed = {"tags", "aspect"}},
      // A text option takes the next argument whatever it looks like.
      {.args = {"-tags", "-safe"}, .tags = "-safe", .site = "konachan", .passed = {"tags"}},
      {.args = {"-tags", "--"}, .tags = "--", .site = "konachan", .passed = {"tags"}},
      {.args = {"-dir", ""}, .site = "konachan", .passed = {"dir"}},
      // The boolean never takes the next argument: "false" ends the options.
      {.args = {"-safe", "false", "-tags", "cat"},
       .site = "konachan",
       .safemode = true,
       .passed = {"safe"},
       .rest = {"false", "-tags", "cat"}},
      {.args = {"-safe=false"}, .site = "konachan", .passed = {"safe"}},
      {.args = {"-safe=T", "--safe=0"}, .site = "konachan", .passed = {"safe"}},
      {.args = {"-site", "a", "-tags=t", "-site=b"},
       .tags = "t",
       .site = "b",
       .passed = {"site", "tags"}},
      {.args = {"-site=konachan", "-dir="}, .site = "konachan", .passed = {"site", "dir"}},
      {.args = {"-dir=~/x"}, .path = "~/x", .site = "konachan", .passed = {"dir"}},
      {.args = {"-tags", "x", "-", "-site", "y"},
       .tags = "x",
       .site = "konachan",
       .passed = {"tags"},
       .rest = {"-", "-site", "y"}},
      {.args = {"--", "-site", "y"}, .site = "konachan", .rest = {"-site", "y"}},
      {.args = {"cat", "-site", "y"}, .site = "konachan", .rest = {"cat", "-site", "y"}},
      {.args = {"", "-site", "y"}, .site = "konachan", .rest = {"", "-site", "y"}},
      {.args = {"-site=danbooru", "cat", "-nope"},
       .site = "danbooru",
       .passed = {"site"},
       .rest = {"cat", "-nope"}},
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
    // A double dash ends the options and is dropped; a single dash, an empty argument or a plain
    // word ends them too but stays as the first word. So "-- -site y" leaves two words and "cat
    // -site y" leaves three.
    EXPECT_EQ(result.rest, c.rest) << input;
  }
}

TEST(OptionsTest, AcceptsEveryTruthWord) {
  struct {
    std::string word;
    bool value = false;
  } cases[] = {{.word = "1", .value = true},
               {.word = "t", .value = true},
               {.word = "T", .value = true},
               {.word = "TRUE", .value = true},
               {.word = "true", .value = true},
               {.word = "True", .value = true},
               {.word = "0"},
               {.word = "f"},
               {.word = "F"},
               {.word = "FALSE"},
               {.word = "false"},
               {.word = "False"}};
  for (const auto& c : cases) {
    Options options;
    // Starts from the opposite of the expected value, so the parser has to write the result: from
    // the default of false, "-safe=0" would pass even if nothing were stored.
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
      {.args = {"-tags"}, .message = "flag needs an argument: -tags"},
      {.args = {"-site=a", "--site"}, .message = "flag needs an argument: -site"},
      {.args = {"-Tags=x"}, .message = "flag provided but not defined: -Tags"},
      {.args = {"--nope=1", "-tags"}, .message = "flag provided but not defined: -nope"},
      {.args = {"-hh"}, .message = "flag provided but not defined: -hh"},
      {.args = {"---tags"}, .message = "bad flag syntax: ---tags"},
      {.args = {"-=x"}, .message = "bad flag syntax: -=x"},
      {.args = {"--=x"}, .message = "bad flag syntax: --=x"},
      {.args = {"-safe="}, .message = "invalid boolean value \"\" for -safe: parse error"},
      {.args = {"-safe=yes"}, .message = "invalid boolean value \"yes\" for -safe: parse error"},
      {.args = {"-safe= true"},
       .message = "invalid boolean value \" true\" for -safe: parse error"},
      {.args = {"-safe=\"\n"},
       .message = "invalid boolean value \"\\\"\\n\" for -safe: parse error"},
  };
  for (const auto& c : cases) {
    Options options;
    const ParseResult result = parseCommandLine(c.args, &options);
    EXPECT_EQ(result.outcome, ParseOutcome::kError) << joined(c.args);
    // An error about an option names it with one dash however it was typed, so --site is reported
    // as -site, while a malformed argument is quoted back whole. The first error ends the parsing:
    // --nope=1 followed by a bare -tags reports only -nope.
    EXPECT_EQ(result.message, c.message) << joined(c.args);
  }
}

// A help request ends the parsing where it stands, so the -nope after -h in the last row is not
// reported as unknown. A value given to it, as in -help=x, changes nothing.
TEST(OptionsTest, RecognisesHelpRequests) {
  const std::vector<std::string> help[] = {
      {"-h"}, {"-help"}, {"--h"}, {"--help"}, {"-help=x"}, {"--h="}, {"-tags", "a", "-h", "-nope"}};
  for (const auto& args : help) {
    Options options;
    EXPECT_EQ(parseCommandLine(args, &options).outcome, ParseOutcome::kHelp) << joined(args);
  }
  // Right after a text option, "-h" is that option's value and not a request for help.
  Options options;
  EXPECT_EQ(parseCommandLine({"-tags", "-h"}, &options).outcome, ParseOutcome::kOk);
  EXPECT_EQ(options.tags, "-h");
}

TEST(OptionsTest, IsFlagPassedComparesNamesExactly) {
  Options options;
  // "-aspect=" gives an empty value and still counts as passed. computeRatio depends on this to
  // refuse an empty aspect instead of treating it as not given.
  ASSERT_EQ(parseCommandLine({"-aspect=", "-site", "konachan"}, &options).outcome,
            ParseOutcome::kOk);
  EXPECT_TRUE(isFlagPassed(options, "aspect"));
  EXPECT_TRUE(isFlagPassed(options, "site"));
  for (const char* name : {"tags", "dir", "safe", "Site", "sit", "site ", ""}) {
    EXPECT_FALSE(isFlagPassed(options, name)) << name;
  }
}

// Long for its table of cases, which a reader takes row by row; the steps are few.
TEST(OptionsTest, MeantOptionsPutTheLooseWordsIntoTags) {
  // The arguments are the whole command line, not just the words left over, because the options
  // already read must reappear in the suggestion. The quoting is part of the expectation: none for
  // cat, double quotes around a space, single quotes where a "$" would expand.
  const struct {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {.args = {"blue", "sky"}, .want = "-tags \"blue sky\""},
      {.args = {"cat"}, .want = "-tags cat"},
      // A truth word after a bare -safe was its value; the -tags after it was never read.
      {.args = {"-safe", "false", "-tags", "x"}, .want = "-safe=false -tags x"},
      {.args = {"--safe", "True", "cat"}, .want = "--safe=True -tags cat"},
      {.args = {"-safe", "cat"}, .want = "-safe -tags cat"},
      {.args = {"-safe=false", "false"}, .want = "-safe=false -tags false"},
      {.args = {"-safe", "true"}, .want = "-safe=true"},
      // A lone dash is left out; after a double dash every word is a tag.
      {.args = {"-", "dog"}, .want = "-tags dog"},
      {.args = {"-"}, .want = ""},
      {.args = {"--", "-safe"}, .want = "-tags=-safe"},
      {.args = {"--", "-tags", "a b"}, .want = "-tags=\"-tags a b\""},
      // The other options stay as written, their values with them.
      {.args = {"-site", "danbooru", "-dir", "my pictures", "blue", "sky"},
       .want = "-site danbooru -dir \"my pictures\" -tags \"blue sky\""},
      {.args = {"cat", "-tags", "dog", "-aspect=16:9"}, .want = "-aspect=16:9 -tags \"cat dog\""},
      {.args = {"cat", "-tags=long hair"}, .want = "-tags \"cat long hair\""},
      // Shell words: nothing in them expands.
      {.args = {"$HOME", "it's"}, .want = "-tags '$HOME it'\\''s'"},
      {.args = {"\xe6\x9d\xb1\xe6\x96\xb9"}, .want = "-tags \"\xe6\x9d\xb1\xe6\x96\xb9\""},
  };
  // Loose words and the value of a later -tags are joined by spaces into one -tags at the end: cat
  // -tags dog -aspect=16:9 becomes -aspect=16:9 -tags "cat dog". A lone "-" gives nothing to
  // suggest, and forgottenTags then leaves out its "did you mean".
  for (const auto& c : cases) EXPECT_EQ(meantOptions(c.args), c.want) << joined(c.args);
}

TEST(OptionsTest, UsageListingIsOneElementPerLineGroup) {
  // Each element carries its own newlines, since usageAndEnd prints the elements one after another
  // and adds nothing between them.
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
