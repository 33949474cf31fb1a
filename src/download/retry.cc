/*
 * Counts before comparing, so the attempt being reported can itself spend the picture.
 */
#include "download/retry.h"

namespace tagcrawl {

bool pictureSpent(Tries* tries, bool final) {
  ++tries->failed;
  if (final) ++tries->final;
  return tries->failed >= kMaxPictureAttempts || tries->final >= kMaxFinalRefusals;
}

}  // namespace tagcrawl
