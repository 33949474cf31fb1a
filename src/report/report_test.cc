#include "report/report.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tagcrawl {
namespace {

TEST(ReportTest, StampLineUsesLocalDateAndTime) {
  setenv("TZ", "UTC", 1);
  tzset();
  // 2026-03-04 05:06:07 UTC
  EXPECT_EQ(stampLine("boom", 1772600767), "2026/03/04 05:06:07 boom");
}

TEST(ReportTest, EscapeControlShowsOnlyControlBytes) {
  struct {
    std::string in, want;
  } cases[] = {
      {"plain name.jpg", "plain name.jpg"},
      {std::string("a\x1b[31mb"), "a\\x1b[31mb"},
      {std::string("tab\there\nnl\x7f"), "tab\\x09here\\x0anl\\x7f"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\xe6\x97\xa5\xff", "\xe6\x97\xa5\xff"},  // non-ASCII bytes stay as the site sent them
  };
  for (const auto& c : cases) EXPECT_EQ(escapeControl(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tagcrawl
