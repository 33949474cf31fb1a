/*
 * Runs parseMaps over hand-built records and checks which of them come back, with the aspect
 * filter off and on. Each record carries its label in FileURL, so the selected addresses show
 * directly which records passed. The ratio goes in as a separate argument, which lets one set of
 * options serve several ratios. The tests share no state and can run in any order.
 */
#include "crawl/select.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tagcrawl {
namespace {

// The image pair defaults to zero, so a call with two sizes makes a record that has only its first
// pair. MD5 and FileSize stay unset; a test that needs them sets them afterwards.
picture sized(const std::string& url, int64_t width, int64_t height, int64_t imageWidth = 0,
              int64_t imageHeight = 0) {
  picture pic;
  pic.FileURL = url;
  pic.Width = width;
  pic.Height = height;
  pic.ImageWidth = imageWidth;
  pic.ImageHeight = imageHeight;
  return pic;
}

// Listing "aspect" in `passed` is what turns the filter on. The text "16:9" takes no part in the
// comparison, which uses the ratio given to parseMaps.
Options withAspect() {
  Options options;
  options.aspect = "16:9";
  options.passed = {"tags", "aspect"};
  return options;
}

// None of these records has the ratio 16/9: they give 1, NaN and about 1.7761. All three coming
// back shows that the ratio is ignored without the flag.
TEST(SelectTest, WithoutAspectKeepsEveryAddress) {
  std::vector<picture> pics = {sized("a", 1, 1), sized("", 0, 0), sized("c", 1920, 1081)};
  Options options;
  options.passed = {"tags", "dir"};
  Selection selection = parseMaps(pics, 16.0 / 9.0, options);
  EXPECT_EQ(selection.fileURLs, (std::vector<std::string>{"a", "", "c"}));
  EXPECT_EQ(selection.picCount, 3);
}

TEST(SelectTest, ExactRatio) {
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const double kInf = std::numeric_limits<double>::infinity();
  static const struct {
    picture pic;
    double ratio;
    bool selected = false;
  } kCases[] = {
      {.pic = sized("1920x1080", 1920, 1080), .ratio = 16.0 / 9.0, .selected = true},
      {.pic = sized("1280x720", 1280, 720), .ratio = 16.0 / 9.0, .selected = true},
      {.pic = sized("1920x1081", 1920, 1081), .ratio = 16.0 / 9.0},
      {.pic = sized("3840x2160", 3840, 2160), .ratio = 16.0 / 9.0, .selected = true},
      {.pic = sized("1080x1920", 1080, 1920), .ratio = 16.0 / 9.0},
      {.pic = sized("3x1", 3, 1), .ratio = 3.0, .selected = true},
      // The image pair stands in unless both of the first are non-zero.
      {.pic = sized("image pair", 0, 0, 1920, 1080), .ratio = 16.0 / 9.0, .selected = true},
      {.pic = sized("width only", 1920, 0, 1280, 720), .ratio = 16.0 / 9.0, .selected = true},
      {.pic = sized("height only", 0, 1080, 4, 3), .ratio = 4.0 / 3.0, .selected = true},
      {.pic = sized("first pair wins", 1920, 1080, 4, 3), .ratio = 4.0 / 3.0},
      // Zero heights divide to an infinity or NaN.
      {.pic = sized("x/0", 0, 0, 5, 0), .ratio = kInf, .selected = true},
      {.pic = sized("0/0", 0, 0), .ratio = 16.0 / 9.0},
      {.pic = sized("0/0 vs NaN", 0, 0), .ratio = kNaN},
      {.pic = sized("NaN ratio", 1920, 1080), .ratio = kNaN},
      {.pic = sized("0/x", 0, 0, 0, 5), .ratio = 0.0, .selected = true},
  };
  // Each record runs alone, so a result of one address or none is the verdict on that record. A
  // near miss must fail: 1920/1081 is about 1.7761 against 1.7778.
  for (const auto& c : kCases) {
    Selection selection = parseMaps({c.pic}, c.ratio, withAspect());
    EXPECT_EQ(selection.fileURLs.size(), c.selected ? 1u : 0u) << c.pic.FileURL;
    EXPECT_EQ(selection.picCount, 1) << c.pic.FileURL;
  }
}

TEST(SelectTest, OrderAndCountWithFilter) {
  std::vector<picture> pics = {sized("a", 1920, 1080), sized("b", 800, 600),
                               sized("c", 0, 0, 1280, 720), sized("d", 1, 1)};
  // Sizes go on a rejected record and a selected one. If the lists got out of step, the 2 of "b"
  // would turn up beside the address of "c".
  pics[1].FileSize = 2;
  pics[2].FileSize = 3;
  Selection selection = parseMaps(pics, 16.0 / 9.0, withAspect());
  EXPECT_EQ(selection.fileURLs, (std::vector<std::string>{"a", "c"}));
  // Each selected address keeps its record's size.
  EXPECT_EQ(selection.fileSizes, (std::vector<std::optional<int64_t>>{std::nullopt, 3}));
  EXPECT_EQ(selection.picCount, 4);

  Selection none = parseMaps({sized("b", 800, 600)}, 16.0 / 9.0, withAspect());
  EXPECT_TRUE(none.fileURLs.empty());
  EXPECT_EQ(none.picCount, 1);  // filtered-out records still count, so the walk goes on
}

}  // namespace
}  // namespace tagcrawl
