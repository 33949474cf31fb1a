#include "download/picture_verdict.h"

namespace tagcrawl {
namespace {

// Why an attempt failed that delivered no picture, and whether its status will not change by
// itself.
struct Failed {
  std::string cause;
  bool final = false;
  std::string retryAfter;
};

Failed whyFailed(const AttemptEnd& e, bool arrived) {
  if (arrived) return {"md5 " + e.received + ", expected " + e.md5, false, ""};
  if (!e.rangeError.empty()) return {e.rangeError, false, ""};
  if (e.whole && e.storing) return {"empty body", false, ""};
  if (!e.tooLong.empty()) return {e.tooLong, false, ""};
  if (!e.cut)
    return {"status " + std::to_string(e.status), finalStatus(e.status, e.ranged), e.retryAfter};
  return {e.cause, false, ""};
}

}  // namespace

bool bodyArrived(bool whole, bool storing, uint64_t held) { return whole && storing && held > 0; }

PictureVerdict judgeAttempt(const AttemptEnd& e, Tries* tries, std::time_t now) {
  if (e.cancelled) return {PictureStep::kEnd, "", {}, true};
  if (!e.fileError.empty() || (e.cut && e.failure == http::Failure::kFatal)) {
    return {PictureStep::kFatal, e.fileError.empty() ? e.error : e.fileError, {}, true};
  }
  // A 206 whose body does not fit its Content-Range did not bring the rest of the picture.
  const bool arrived = bodyArrived(e.whole, e.storing, e.held) && e.rangeError.empty();
  if (arrived && e.received == e.md5) return {PictureStep::kStore, "", {}, true};
  // What the file holds is kept for the next attempt only when a cut body can go on.
  const bool keep = e.cut;
  if (e.pageFailed) return {PictureStep::kEnd, "", {}, keep};
  // The same address again would fail the same way.
  if (e.cut && e.failure == http::Failure::kAddress) {
    return {PictureStep::kGiveUp, e.cause, {}, keep};
  }
  Failed why = whyFailed(e, arrived);
  if (pictureSpent(tries, why.final)) {
    return {PictureStep::kGiveUp,
            why.cause + " after " + std::to_string(tries->failed) + " attempts",
            {},
            keep,
            !why.final};
  }
  return {PictureStep::kAgain, why.cause, retryPause(tries->failed, why.retryAfter, now), keep};
}

PictureVerdict judgeStored(StoreResult result, const std::string& message,
                           const std::string& outputError) {
  switch (result) {
    case StoreResult::kStored:
      // The picture is stored, but nobody may have heard of it.
      return {PictureStep::kStored, outputError, {}, true};
    case StoreResult::kNameTooLong:
      return {PictureStep::kGiveUp, "file name too long", {}, true};
    case StoreResult::kFailed:
      return {PictureStep::kFatal, message, {}, true};
    case StoreResult::kRemoved:
      break;  // abandoned with its page
  }
  return {PictureStep::kEnd, "", {}, true};
}

}  // namespace tagcrawl
