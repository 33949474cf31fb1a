#include "download/picture_verdict.h"

namespace tagcrawl {
namespace {

// The transfer failed on its own, not stopped by the file's side.
bool cut(const http::Outcome& o) { return !o.ok && !o.stoppedBySink; }

// Why an attempt failed that delivered no picture, and whether its status will not change by
// itself.
struct Failed {
  std::string cause;
  bool final = false;
  std::string retryAfter;
};

// Called only for a body that is not the picture (judgeAttempt hands the picture over before):
// one that arrived has another digest, but when it also came short of a length, that is named.
Failed whyFailed(const http::Outcome& o, const Attempt& a, const FileAfterGet& file) {
  if (!a.get.cutShort.empty()) return {a.get.cutShort, false, ""};
  if (a.get.arrived) return {"md5 " + file.received + ", expected " + *a.md5, false, ""};
  if (!a.get.rangeError.empty()) return {a.get.rangeError, false, ""};
  if (o.ok && a.get.storing) return {"empty body", false, ""};
  if (!a.get.tooLong.empty()) return {a.get.tooLong, false, ""};
  if (!cut(o)) {
    return {http::refusalCause(a.get.status, o.response.browserCheck),
            finalStatus(a.get.status, a.get.ranged), o.response.retryAfter};
  }
  return {o.cause, false, ""};
}

PictureVerdict verdict(PictureStep step, std::string cause = "", bool forNow = false) {
  PictureVerdict v;
  v.step = step;
  v.cause = std::move(cause);
  v.forNow = forNow;
  return v;
}

PictureVerdict again(std::string cause, std::chrono::milliseconds pause) {
  PictureVerdict v = verdict(PictureStep::kAgain, std::move(cause));
  v.pause = pause;
  return v;
}

}  // namespace

PictureVerdict endsPage(std::string error) {
  PictureVerdict v = verdict(PictureStep::kFatal);
  v.error = std::move(error);
  return v;
}

FileStep afterGetStep(const http::Outcome& o, const Attempt& a, const std::string& received) {
  if (a.get.arrived && received == *a.md5) return FileStep::kLeave;
  return o.cancelled || cut(o) || !a.get.fileError.empty() || !a.get.cutShort.empty()
             ? FileStep::kKeepOrDrop
             : FileStep::kDrop;
}

PictureVerdict judgeAttempt(const http::Outcome& o, const Attempt& a, const FileAfterGet& file,
                            bool pageFailed, Tries* tries, std::time_t now) {
  if (o.cancelled) return verdict(PictureStep::kPageStopped);
  if (!a.get.fileError.empty()) return endsPage(a.get.fileError);
  if (cut(o) && o.failure == http::Failure::kFatal) return endsPage(o.error);
  if (a.get.arrived && file.received == *a.md5) return verdict(PictureStep::kHandToStore);
  if (pageFailed) return verdict(PictureStep::kPageStopped);
  if (!file.stepError.empty()) return endsPage(file.stepError);
  // The same address again would fail the same way.
  if (cut(o) && o.failure == http::Failure::kAddress) {
    return verdict(PictureStep::kGiveUp, o.cause);
  }
  Failed why = whyFailed(o, a, file);
  if (spent(tries, why.final, kPictureBudget)) {
    return verdict(PictureStep::kGiveUp,
                   why.cause + " after " + std::to_string(tries->failed) + " attempts", !why.final);
  }
  return again(why.cause, retryPause(tries->failed, why.retryAfter, now));
}

bool straightToStore(const http::Outcome& o, const Attempt& a) {
  if (!a.md5->empty()) return false;
  Tries untouched;  // a picture handed to the store counts no failed attempt
  return judgeAttempt(o, a, FileAfterGet{}, false, &untouched, 0).step == PictureStep::kHandToStore;
}

PictureVerdict judgeStored(StoreResult result, const std::string& error,
                           const std::string& outputError) {
  switch (result) {
    case StoreResult::kStored: {
      // The picture is stored, but nobody may have heard of it.
      PictureVerdict v = verdict(PictureStep::kStored);
      v.error = outputError;
      return v;
    }
    case StoreResult::kNameTooLong:
      return verdict(PictureStep::kGiveUp, "file name too long");
    case StoreResult::kFailed:
      return endsPage(error);
    case StoreResult::kAbandoned:
      break;  // abandoned with its page
  }
  return verdict(PictureStep::kPageStopped);
}

}  // namespace tagcrawl
