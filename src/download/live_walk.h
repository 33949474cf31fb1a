// The page's walk as the program runs it: the real HTTP client, store thread and copy thread,
// the clocks, the page's inbox, standard error and the status line (status.h), wired into the
// one record through which a page calls outside itself (PageWalk, download.h).
#pragma once

#include "download/download.h"

namespace tagcrawl {

// The page's walk over the real client, store thread and clocks. Call after http::init and
// findOtherQueries (copier.h): whether copies are wired in is decided here, by what it found.
PageWalk livePageWalk();

}  // namespace tagcrawl
