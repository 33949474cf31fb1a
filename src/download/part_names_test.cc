#include "download/part_names.h"

#include <gtest/gtest.h>

#include <string>

namespace tagcrawl {
namespace {

TEST(PartNamesTest, PartialFileNames) {
  const struct {
    const char* name;
    bool partial;
  } cases[] = {
      {.name = ".a.jpg.part", .partial = true},
      {.name = ".x.part", .partial = true},
      {.name = "..hidden.jpg.part", .partial = true},
      {.name = ".tagcrawl-abcdEF12.jpg.part",
       .partial = true},                                      // a picture's, not a temporary file's
      {.name = ".tagcrawl-abcdEF12.part", .partial = false},  // a run's temporary file
      {.name = ".part", .partial = false},
      {.name = "..part", .partial = false},
      {.name = "a.jpg.part", .partial = false},
      {.name = ".a.jpg", .partial = false},
      {.name = ".a.jpg.part~", .partial = false},
  };
  for (const auto& c : cases) EXPECT_EQ(isPartialFileName(c.name), c.partial) << c.name;
}

// A fresh temporary name is one the start-up sweep takes for a temporary file, never for a
// picture's partial file.
TEST(PartNamesTest, ARandomTempNameIsATempFileName) {
  const std::string name = randomTempFileName();
  EXPECT_TRUE(isTempFileName(name)) << name;
  EXPECT_FALSE(isPartialFileName(name)) << name;
  EXPECT_TRUE(matchesPartFilePattern(name)) << name;
  EXPECT_EQ(partialFileNameOf("a.jpg"), ".a.jpg.part");
}

}  // namespace
}  // namespace tagcrawl
