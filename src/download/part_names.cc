/*
 * Builds and recognises the names of partial and temporary files. The builders and the tests share
 * one prefix, suffix and letter count, so a name made here is also recognised here.
 */
#include "download/part_names.h"

#include <random>

#include "text/text.h"

namespace tagcrawl {

namespace {

constexpr std::string_view kTempPrefix = ".tagcrawl-", kSuffix = ".part";
constexpr size_t kTempLetters = 8;

}  // namespace

std::string partialFileNameOf(std::string_view name) {
  std::string partial = ".";
  partial += name;
  partial += kSuffix;
  return partial;
}

std::string randomTempFileName() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // One generator for each thread, so concurrent calls need no lock.
  thread_local std::mt19937 random{std::random_device{}()};
  // Both bounds are inclusive: sizeof is 63 with the closing NUL, so the last index is 61.
  std::uniform_int_distribution<size_t> pick(0, sizeof kChars - 2);
  std::string name(kTempPrefix);
  for (size_t i = 0; i < kTempLetters; ++i) name.push_back(kChars[pick(random)]);
  name += kSuffix;
  return name;
}

bool isTempFileName(std::string_view name) {
  if (name.size() != kTempPrefix.size() + kTempLetters + kSuffix.size() ||
      !name.starts_with(kTempPrefix) || !name.ends_with(kSuffix)) {
    return false;
  }
  for (char c : name.substr(kTempPrefix.size(), kTempLetters)) {
    if (!isAsciiLetter(c) && !isAsciiDigit(c)) return false;
  }
  return true;
}

bool isPartialFileName(std::string_view name) {
  // More than 6 characters leaves a name between dot and suffix: ".x.part" has 7, "..part" only 6.
  return matchesPartFilePattern(name) && name.size() > 1 + kSuffix.size() && !isTempFileName(name);
}

bool matchesPartFilePattern(std::string_view name) {
  return name.size() > kSuffix.size() && name.starts_with('.') && name.ends_with(kSuffix);
}

bool isReservedName(std::string_view name) {
  // Unlike the pattern test, this has no length condition, so ".part" itself is reserved too.
  return name.starts_with('.') && name.ends_with(kSuffix);
}

}  // namespace tagcrawl
