/*
 * Checks how start-up turns the options and the environment into Settings, from the single helpers
 * up to the whole of startUp. Tables drive the text and number helpers directly, the directory
 * tests work below the fixture's temporary dir_, and the start-up fixture builds an argv and runs
 * the real sequence. HOME, NETRC and the umask belong to the whole process, so they are put back
 * after use. Runs expected to end do so in a child process, whose exit status and standard error
 * are compared.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "testing/files.h"

namespace tagcrawl {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(SettingsTest, NormaliseTagsRewritesSeparators) {
  struct {
    std::string in;
    std::string want = "";
  } cases[] = {
      {.in = ""},
      {.in = "long hair,blue eyes", .want = "long_hair+blue_eyes"},
      {.in = "blue sky, long hair", .want = "blue_sky+_long_hair"},
      {.in = "a, b", .want = "a+_b"},
      {.in = "x=y", .want = "x:y"},
      {.in = "rating=safe cat", .want = "rating:safe_cat"},
      {.in = "cat\n", .want = "cat"},
      {.in = "cat\n\n", .want = "cat\n"},
      {.in = "\n"},
      {.in = "a\nb", .want = "a\nb"},
  };
  // Characters are replaced one by one, so ", " becomes "+_" and not a single separator. Only one
  // final newline goes: "cat\n\n" keeps the first of its two.
  for (const auto& c : cases) EXPECT_EQ(normaliseTags(c.in), c.want) << c.in;
}

TEST(SettingsTest, DefaultPathJoinsHomeSiteAndTags) {
  EXPECT_EQ(defaultPath("/home/u", "konachan", ""), "/home/u/pictures/konachan/");
  EXPECT_EQ(defaultPath("/home/u", "danbooru", "cat"), "/home/u/pictures/danbooru/cat");
  EXPECT_EQ(defaultPath("/", "other", "a+b"), "//pictures/other/a+b");
}

// The components of the tags are those of the normalised text, split at "/".
TEST(SettingsTest, TagsStayBelowTheSiteUnlessAComponentIsDotDot) {
  const struct {
    std::string typed;
    bool below;
  } cases[] = {
      {.typed = "", .below = true},
      {.typed = "fate/stay_night", .below = true},
      {.typed = "a/b", .below = true},
      {.typed = "/x", .below = true},
      {.typed = "a//b/", .below = true},
      {.typed = "./x", .below = true},
      {.typed = ".", .below = true},
      {.typed = "...", .below = true},
      {.typed = "..a/a..", .below = true},
      {.typed = " ../x", .below = true},   // "_../x"
      {.typed = "..,x", .below = true},    // "..+x"
      {.typed = "..=x", .below = true},    // "..:x"
      {.typed = "..\n\n", .below = true},  // "..\n"
      {.typed = "..", .below = false},
      {.typed = "../x", .below = false},
      {.typed = "../../../outside", .below = false},
      {.typed = "a/..", .below = false},
      {.typed = "a/../b", .below = false},
      {.typed = "a b/..", .below = false},  // "a_b/.."
      {.typed = "x/..\n", .below = false},  // the final newline is dropped
  };
  for (const auto& c : cases) {
    // The typed text is normalised first, as in startUp, since that can make or unmake a "..":
    // "x/..\n" loses its newline and is refused, while " ../x" becomes "_../x" and is kept.
    // Components are compared as text and not resolved, so "a/../b" is refused although it would
    // end below the site.
    EXPECT_EQ(tagsStayBelowSite(normaliseTags(c.typed)), c.below) << c.typed;
  }
}

TEST(SettingsTest, ParseFloatPieceAcceptsFloatLiterals) {
  struct {
    std::string in;
    double want;
  } cases[] = {
      {.in = "16", .want = 16},
      {.in = "+9", .want = 9},
      {.in = "-4", .want = -4},
      {.in = "1.5", .want = 1.5},
      {.in = "1.", .want = 1},
      {.in = ".25", .want = 0.25},
      {.in = "1e3", .want = 1000},
      {.in = "2.5E-1", .want = 0.25},
      {.in = "1e+2", .want = 100},
      {.in = "1_000", .want = 1000},
      {.in = "1_0.2_5", .want = 10.25},
      {.in = "1e1_0", .want = 1e10},
      {.in = "0x10p0", .want = 16},
      {.in = "0X1.8P1", .want = 3},
      {.in = "0x.8p1", .want = 1},
      {.in = "0x_1p-2", .want = 0.25},
      {.in = "0xep0", .want = 14},
      {.in = "0.1", .want = 0.1},
      {.in = "007", .want = 7},
      {.in = "1e400", .want = kInf},
      {.in = "-1e400", .want = -kInf},
      {.in = "1e-400", .want = 0},
      {.in = "inf", .want = kInf},
      {.in = "+Inf", .want = kInf},
      {.in = "-INFINITY", .want = -kInf},
      {.in = "iNfInItY", .want = kInf},
  };
  // Underscores are taken out before strtod reads the digits, so 1_0.2_5 is 10.25. In the
  // hexadecimal rows the exponent is a power of two: 0X1.8P1 is 1.5 times 2, and 0x_1p-2 is a
  // quarter. Too large a value gives an infinity, but 1e-400 gives 0, the same result as for text
  // that is no literal.
  for (const auto& c : cases) EXPECT_EQ(parseFloatPiece(c.in), c.want) << c.in;
  // NaN is unequal even to itself, so these cannot be rows of the table above.
  for (const char* nan : {"nan", "NaN", "NAN"})
    EXPECT_TRUE(std::isnan(parseFloatPiece(nan))) << nan;
}

TEST(SettingsTest, ParseFloatPieceGivesZeroForEverythingElse) {
  const char* invalid[] = {
      "",        " 16",   "16 ",    "x",     "1x",   "+",    "-",      ".",
      "1..2",    "1.2.3", "e5",     "1e",    "1e+",  "1e_5", "0x",     "0x1",
      "0x1.8",   "0xp1",  "0x1p",   "0x1e2", "_1",   "1_",   "1__0",   "1_.5",
      "1._5",    "1_e5",  "0x1p_2", "-_1",   "nan1", "-nan", "+nan",   "infin",
      "infinit", "inf ",  "1,5",    "0b101", "0o7",  "1e5_", "0x1_p0", "\xef\xbc\x91",
  };
  // "0x1e2" fails because "e" is a hexadecimal digit: the mantissa takes in 1, e and 2, and the
  // required "p" is then missing. "1e_5" fails because a digit must come directly after the "e" or
  // its sign. The whole text has to match, as strtod by itself would read the 1 of "1x" and stop
  // there.
  for (const char* piece : invalid) EXPECT_EQ(parseFloatPiece(piece), 0) << piece;
}

// Sets the value and the passed name together, because computeRatio looks at the value only when
// the option was passed; without the name it would succeed with a ratio of 0.
Options withAspect(const std::string& aspect) {
  Options options;
  options.aspect = aspect;
  options.passed = {"aspect"};
  return options;
}

TEST(SettingsTest, ComputeRatioDividesTheFirstTwoPieces) {
  struct {
    std::string aspect;
    double want;
  } cases[] = {
      {.aspect = "16:9", .want = 16.0 / 9.0},     {.aspect = "4:3:2", .want = 4.0 / 3.0},
      {.aspect = "1.78:1", .want = 1.78},         {.aspect = "-16:-9", .want = 16.0 / 9.0},
      {.aspect = "0x10p0:9", .want = 16.0 / 9.0}, {.aspect = "1e300:1e-5", .want = 1e305},
  };
  for (const auto& c : cases) {
    // Starts at -1, which computeRatio does not give in any case, so a ratio left unwritten would
    // show.
    double ratio = -1;
    std::string message;
    ASSERT_TRUE(computeRatio(withAspect(c.aspect), &ratio, &message)) << c.aspect;
    // Text after a second ":" is dropped, so 4:3:2 gives 4/3. Only the quotient has to be
    // positive, so the signs of -16:-9 cancel.
    EXPECT_EQ(ratio, c.want) << c.aspect;
  }
}

// A value without ":", or one whose quotient is 0, negative, an infinity or NaN, is refused
// and named as given.
TEST(SettingsTest, ComputeRatioRefusesWhatNoPictureCanHave) {
  struct {
    std::string aspect;
    std::string shown;
  } cases[] = {
      {.aspect = "16", .shown = "\"16\""},
      {.aspect = "", .shown = "\"\""},
      {.aspect = "16/9\n", .shown = "\"16/9\\n\""},
      {.aspect = "0:0", .shown = "\"0:0\""},
      {.aspect = "a:b", .shown = "\"a:b\""},
      {.aspect = ":", .shown = "\":\""},
      {.aspect = "16:0", .shown = "\"16:0\""},
      {.aspect = " 16:9", .shown = "\" 16:9\""},
      {.aspect = "16 : 9", .shown = "\"16 : 9\""},
      {.aspect = "x:9", .shown = "\"x:9\""},
      {.aspect = "16:", .shown = "\"16:\""},
      {.aspect = "-1:0", .shown = "\"-1:0\""},
      {.aspect = "inf:1", .shown = "\"inf:1\""},
      {.aspect = ":9", .shown = "\":9\""},
      {.aspect = "::", .shown = "\"::\""},
      {.aspect = "nan:1", .shown = "\"nan:1\""},
      {.aspect = "-16:9", .shown = "\"-16:9\""},
      {.aspect = "1:1e400", .shown = "\"1:1e400\""},
      {.aspect = "1e400:1e400", .shown = "\"1e400:1e400\""},
      {.aspect = "1e-300:1e300", .shown = "\"1e-300:1e300\""},
  };
  for (const auto& c : cases) {
    double ratio = -1;
    std::string message;
    // The rows reach the one check by different ways. "16" has no ":" and leaves the quotient at
    // 0; the spaces in "16 : 9" make both pieces 0, and 0/0 is NaN; 1:1e400 divides by an infinity
    // and gives 0; 1e-300:1e300 has two valid pieces whose quotient underflows to 0.
    EXPECT_FALSE(computeRatio(withAspect(c.aspect), &ratio, &message)) << c.aspect;
    EXPECT_EQ(message,
              "invalid value " + c.shown + " for flag -aspect: want WIDTH:HEIGHT, for example 16:9")
        << c.aspect;
  }
}

TEST(SettingsTest, ComputeRatioIsZeroWhenAspectNotPassed) {
  Options options;
  options.aspect = "16";  // a value not set from the command line is never looked at
  double ratio = -1;
  std::string message;
  EXPECT_TRUE(computeRatio(options, &ratio, &message));
  EXPECT_EQ(ratio, 0);
}

class SettingsDirTest : public TempDirTest {
 protected:
  static mode_t modeOf(const std::string& path) {
    // The keyword struct is needed here because stat is also the name of the function called
    // below.
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return 0;
    return S_ISDIR(info.st_mode) ? (info.st_mode & 07777) : 0;  // 0: missing or not a directory
  }
};

TEST_F(SettingsDirTest, CreatesParentsWithModeLessUmask) {
  struct {
    mode_t umask;
    mode_t want;
  } cases[] = {
      {.umask = 022, .want = 0755}, {.umask = 077, .want = 0700}, {.umask = 0, .want = 0755}};
  for (const auto& c : cases) {
    // Each row gets a top directory of its own, since an existing one would keep the mode from an
    // earlier umask. The number is written in decimal: 022 gives "u18" and 077 gives "u63".
    const std::string top = dir_ + "/u" + std::to_string(c.umask);
    // The umask holds for the whole process, so it is put back right after the call, before the
    // checks. It only takes bits away: 0755 less 077 is 0700, and with 0 the mode stays 0755.
    const mode_t saved = umask(c.umask);
    createDirectory(top + "/pictures/konachan/");
    umask(saved);
    for (const std::string& dir : {top, top + "/pictures", top + "/pictures/konachan"}) {
      EXPECT_EQ(modeOf(dir), c.want) << dir << " umask " << c.umask;
    }
  }
}

TEST_F(SettingsDirTest, AcceptsExistingAndTellsWhyAFailureHappened) {
  const std::string existing = dir_ + "/kept";
  // Mode 0700 differs from the 0755 that createDirectory asks for, so the check below shows that
  // an existing directory keeps its mode.
  ASSERT_EQ(mkdir(existing.c_str(), 0700), 0);
  EXPECT_EQ(createDirectory(existing), "");
  EXPECT_EQ(modeOf(existing), 0700u);

  EXPECT_EQ(createDirectory(dir_ + "//a//b"), "");
  EXPECT_NE(modeOf(dir_ + "/a/b"), 0u);

  const std::string file = dir_ + "/file";
  std::ofstream(file) << "x";
  // The three paths fail at different steps for the same reason: the file itself exists but is no
  // directory, "/below" fails in the last mkdir, and "/below/deeper/" already fails for a parent.
  // The message names the whole path asked for, not the part that failed.
  for (const std::string& path : {file, file + "/below", file + "/below/deeper/"}) {
    EXPECT_EQ(createDirectory(path), "creating " + path + ": Not a directory") << path;
  }
  EXPECT_EQ(modeOf(file + "/below"), 0u);
}

// The error paths are checked in a child that ends with the status startUp gives, so that
// their messages on standard error can be read.
class SettingsStartUpTest : public SettingsDirTest {
 protected:
  void SetUp() override {
    SettingsDirTest::SetUp();
    if (const char* home = std::getenv("HOME")) savedHome_ = home;
    if (const char* netrc = std::getenv("NETRC")) savedNetrc_ = netrc;
  }
  void TearDown() override {
    // A HOME that was unset comes back as the empty text, which readEnvironment treats in the same
    // way.
    setenv("HOME", savedHome_.c_str(), 1);
    if (savedNetrc_) {
      setenv("NETRC", savedNetrc_->c_str(), 1);
    } else {
      unsetenv("NETRC");
    }
    SettingsDirTest::TearDown();
  }

  Settings run(std::vector<std::string> args) {
    Settings settings;
    int status = -1;
    // EXPECT and not ASSERT, because a failing ASSERT returns without a value, which a function
    // returning Settings cannot do.
    EXPECT_TRUE(startUp(args, &settings, &status)) << status;
    return settings;
  }

  // Runs startUp and ends the process with its status when it ends the run.
  [[noreturn]] void end(std::vector<std::string> args) {
    Settings settings;
    int status = -1;
    // startUp ends a run with 0, 1 or 2, so 100 marks a run that went on when it should have
    // ended. _exit leaves the child at once, without running the exit handlers it inherited from
    // the test process.
    if (startUp(args, &settings, &status)) _exit(100);
    _exit(status);
  }

  bool startUp(std::vector<std::string> args, Settings* settings, int* status) {
    std::vector<char*> argv;
    // The program name goes in before any pointer is taken, because inserting can move the
    // strings. args is this function's own copy, so the pointers stay valid during the call; the
    // closing null is not counted in argc.
    args.insert(args.begin(), "tagcrawl");
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    return tagcrawl::startUp(static_cast<int>(args.size()), argv.data(), settings, status);
  }

  std::string savedHome_;
  // Optional because unset and empty differ for NETRC: unset leads to ~/.netrc, empty to no
  // credentials file.
  std::optional<std::string> savedNetrc_;
};

TEST_F(SettingsStartUpTest, DerivesTagsDirectoryAndRatio) {
  setenv("HOME", dir_.c_str(), 1);
  Settings settings = run({"-site", "danbooru", "-tags", "blue sky, x=y", "-aspect", "16:9"});
  EXPECT_EQ(settings.homedir, dir_);
  EXPECT_EQ(settings.options.tags, "blue_sky+_x:y");
  EXPECT_EQ(settings.default_path, dir_ + "/pictures/danbooru/blue_sky+_x:y");
  EXPECT_EQ(settings.filepath, settings.default_path);
  EXPECT_NE(modeOf(settings.filepath), 0u);
  EXPECT_EQ(settings.ratio, 16.0 / 9.0);

  // An empty -dir counts as none, so the default directory is chosen.
  settings = run({"-dir=", "-tags", "cat"});
  EXPECT_EQ(settings.filepath, dir_ + "/pictures/konachan/cat");
  EXPECT_EQ(settings.ratio, 0);

  settings = run({"-tags", "fate/stay_night"});
  EXPECT_EQ(settings.filepath, dir_ + "/pictures/konachan/fate/stay_night");
  EXPECT_NE(modeOf(settings.filepath), 0u);

  // With -dir the tags name no directory.
  settings = run({"-dir", dir_ + "/up", "-tags", "../x"});
  EXPECT_EQ(settings.filepath, dir_ + "/up");
  EXPECT_EQ(settings.options.tags, "../x");

  settings = run({"-dir", dir_ + "/mine", "-site", "other"});
  EXPECT_EQ(settings.filepath, dir_ + "/mine");
  // The default path is worked out even when -dir decides, but only filepath is created.
  EXPECT_EQ(settings.default_path, dir_ + "/pictures/other/");
  EXPECT_NE(modeOf(dir_ + "/mine"), 0u);
}

using SettingsStartUpDeathTest = SettingsStartUpTest;

TEST_F(SettingsStartUpDeathTest, EndsTheRunOnErrors) {
  setenv("HOME", dir_.c_str(), 1);
  // The child inherits the HOME set above, and the pattern is matched against its standard error.
  // Command-line errors come without a stamp and before the listing; lines from printError start
  // with the date and time, which the patterns below match by shape only.
  EXPECT_EXIT(end({"-help"}), ::testing::ExitedWithCode(0),
              "^Usage of tagcrawl:\n  -aspect string\n");
  EXPECT_EXIT(end({"-tags"}), ::testing::ExitedWithCode(2),
              "^flag needs an argument: -tags\nUsage of tagcrawl:\n");
  EXPECT_EXIT(end({"-aspect", "16"}), ::testing::ExitedWithCode(2),
              "^invalid value \"16\" for flag -aspect: want WIDTH:HEIGHT, for example 16:9\n"
              "Usage of tagcrawl:\n.*-tags string\n");
  EXPECT_EXIT(end({"-tags", "../x"}), ::testing::ExitedWithCode(2),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} the tags \"../x\" hold \"..\", which would "
              "lead the download directory out of the site's: choose one with -dir\n$");
  EXPECT_EXIT(end({"-dir=", "-tags", "a/.."}), ::testing::ExitedWithCode(2), "the tags");
  EXPECT_EQ(modeOf(dir_ + "/pictures"), 0u);  // refused before anything was created

  const std::string file = dir_ + "/file";
  std::ofstream(file) << "x";
  for (const std::string& dir : {file, file + "/below"}) {
    EXPECT_EXIT(end({"-dir", dir}), ::testing::ExitedWithCode(1),
                "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} creating " + dir + ": Not a directory\n$");
  }

  // With NETRC set, the -dir runs below would not need HOME and would start instead of ending with
  // status 1.
  unsetenv("NETRC");
  for (const char* home : {static_cast<const char*>(""), static_cast<const char*>(nullptr)}) {
    if (home) {
      setenv("HOME", home, 1);
    } else {
      unsetenv("HOME");
    }
    EXPECT_EXIT(end({"-tags", "cat"}), ::testing::ExitedWithCode(1),
                "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} \\$HOME is not defined\n$");
    EXPECT_EXIT(end({"-dir", dir_ + "/p"}), ::testing::ExitedWithCode(1),
                "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} \\$HOME is not defined: it is needed "
                "for ~/.netrc \\(set NETRC to the credentials file, or to nothing for none\\)\n$");
  }
  // The environment is read before the directory is made, so the refused runs leave nothing
  // behind.
  EXPECT_EQ(modeOf(dir_ + "/p"), 0u);
}

// With -dir given, HOME is needed only for ~/.netrc: NETRC set, also to nothing, does without.
TEST_F(SettingsStartUpTest, HomeIsNeededOnlyWhenUsed) {
  unsetenv("HOME");
  // The credentials file does not exist, as startUp only records its path. The second pass finds
  // "/p" already made and accepts it.
  for (const std::string& netrc : {dir_ + "/creds", std::string()}) {
    setenv("NETRC", netrc.c_str(), 1);
    Settings settings = run({"-dir", dir_ + "/p"});
    EXPECT_EQ(settings.filepath, dir_ + "/p");
    EXPECT_EQ(settings.netrcFile, netrc);
    EXPECT_NE(modeOf(dir_ + "/p"), 0u);
  }
  unsetenv("NETRC");
}

TEST(SettingsTest, NetrcFileIsNetrcWhenSetElseBelowHome) {
  EXPECT_EQ(netrcFile("/etc/creds", "/home/u"), "/etc/creds");
  // Empty must stay empty: falling back to the file below HOME would leave no way to ask for none.
  EXPECT_EQ(netrcFile("", "/home/u"), "");
  EXPECT_EQ(netrcFile(nullptr, "/home/u"), "/home/u/.netrc");
}

}  // namespace
}  // namespace tagcrawl
