// tagcrawl: downloads the pictures of a tag query from konachan or danbooru.
//
// The threads of a run, in the order they start; every other note about a thread agrees with
// this list. None is ever joined but the parser's: the run ends by _exit in endRun.
// - The main thread: start-up (settings.h, written here and only read afterwards), the
//   client's start (http::init), then the page loop (crawl.h): every listing request, each
//   page's walk over its pictures (download.cc's Page, which alone keeps the page's account
//   and its inbox of events), the fatal line and the exit status.
// - The signal thread (signals.cc), started by handleEndingSignals before start-up: waits for
//   an ending signal and runs onSignal, which removes the temporary files and starts the
//   way-out thread. It owns nothing and calls no libcurl function (the summary only reads the
//   client's byte count).
// - The two event loops (http/engine.cc), started by http::init: each owns its libcurl multi
//   handle, its easy handles, its staging buffer and the GETs it runs, and runs their sinks and
//   `done` callbacks: for a picture, beginBody and writeBody (attempt.h) create and write its
//   file, and a whole picture without an MD5 is handed from there to the store thread.
// - The hashing threads (download/hasher.cc), one started by each thread's first picture
//   hashed beside it (an event loop's, or any other thread's that asks): each owns nothing but
//   the reading end of its thread's ring of pieces, and takes them into their pictures'
//   digests, which the page waits for at the end of each transfer (digest.h).
// - The status redraw thread (report/status.cc), started by statusStart after http::init when
//   standard error is a terminal: reads the figures and the received bytes and redraws the
//   line every 100 ms.
// - A page's parser thread (decode.cc): started and joined by decodePage for each listing
//   body, from the page loop, with a large stack; it fills the caller's records while the
//   caller waits.
// - The store thread (download/store_thread.cc), started by the first storePicture: owns the
//   pictures handed to it, gathers them into groups, flushes, renames and closes their files
//   and announces them.
// - The copy thread (download/copier.cc), started by the first copyPicture when the site has
//   other query directories: looks pictures up there, copies the one that counts into a new
//   file of the download directory, checks it and posts it to the page, which hands it to the
//   store thread. The directories found at start-up are its own (copier.cc); its queue, which
//   the page's thread fills, is shared (below); it posts to a page's inbox and reads its
//   abandon flag as the store thread does.
// - The way-out thread, started by onSignal: runs endRun; the signal thread ends the process
//   itself when that has not done so within kSignalGrace.
// Every thread but the parser's is started by startThread (report/fatal.h): one that cannot be
// started is a fatal error of its caller ("starting a thread: REASON"), and what a thread's
// body throws (an allocation that fails: "out of memory"), the main thread's included, ends
// the run from that thread the same way, the fatal line then endRun(1). libcurl's callbacks
// catch it themselves: nothing is thrown through libcurl.
// Shared between them, each under its own lock or atomic: the output lock of report.h (every line)
// and the error of the first failed write to standard output (report.cc), the registry of temporary
// files (file_registry.cc), the store thread's queue and count (store_thread.cc) and the copy
// thread's queue (copier.cc), a page's inbox
// (inbox.h) and its abandon flag (download.cc's Page: the loops, the copy thread and the store
// thread post to the one, the copy thread and the store thread read the other), the status figures
// and the client's count of received bytes, the DNS and TLS-session cache the loops share, each
// loop's hand-over, each hashing thread's ring (its positions are atomics; hasher.cc), and
// exitMutex below (held for good by the first way out). The SIGWINCH handler (status.cc) only sets
// a flag, on whichever thread the signal interrupts. Who opens and closes a picture's file at each
// stage is told in attempt.h.
//
// Failures come back in three shapes, by what else a function gives. A check that gives
// nothing else returns why it fails, "" when it passes (unwritableName, createDirectory). One
// that gives a value, or changes a state it is handed, returns false and sets `cause`
// (decodeName, resolveRedirect, BodyDecoder::feed). One with several results returns a record
// whose `ok` says whether it passed, with its `cause` and, for a request, `error`, the whole
// message that names what was asked for (http::Outcome). A cause stands after
// a colon in a longer line; an `error` or a `message` is a whole line of its own (computeRatio's).
// Four more shapes stand where those three do not fit, each for its reason:
// - A function that does a system call's work answers as the call does, -1 or false with errno
//   set (file_registry.h), or, where it gives nothing else, 0 or the errno (lookUp, linkUnder in
//   run_dir.h): its caller acts on the errno (EWOULDBLOCK, ENOENT, ...) before it makes the
//   message with systemError.
// - A GET's sink may only say whether the transfer goes on (http::Sink), so a picture's sink
//   leaves why it stopped in the record of the GET it writes (Attempt's `get`: `fileError`,
//   `rangeError`, `tooLong`), as do the steps between GETs that change the attempt (attempt.h);
//   the page reads them there.
// - The first failed write to standard output is kept (outputError, report.h): any thread may
//   write a line, and whether the run ends for it is decided later, on the main thread.
// - A result that stands even when the work failed, and an answer with more ways than pass and
//   fail, carry the failure beside what they give: PageResult's `fatal`, "" when none (the
//   pictures stored before it still count); an enum and its error (StoreResult and the store's
//   error, PictureVerdict's step with its `cause` or `error`, ListingVerdict's step with its
//   `message`, which is the cause when the page is asked for again).
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>

#include "crawl/crawl.h"
#include "download/copier.h"
#include "download/file_registry.h"
#include "download/run_dir.h"
#include "download/store_thread.h"
#include "http/client.h"
#include "report/fatal.h"
#include "report/report.h"
#include "report/status.h"
#include "settings/settings.h"
#include "signals.h"

namespace {

// How long a signal lets the ordinary way out run after the temporary files are gone.
constexpr auto kSignalGrace = std::chrono::milliseconds(500);

// Held for good by the first way out: any later one waits for it.
std::mutex exitMutex;

// The summary's count of the partial files this run left: looked up one by one, without a read
// of the whole download directory.
int64_t leftByTheRun() { return static_cast<int64_t>(tagcrawl::partialFilesLeft().size()); }

// Every way out: no temporary file stays, the summary is written (on a terminal, or elsewhere
// when there is something to tell: `interrupted` by a signal among it), and the process ends
// at once, leaving the event loops and the store thread where they are.
[[noreturn]] void endRun(int status, bool interrupted) {
  exitMutex.lock();
  tagcrawl::removeTempFiles();
  try {
    tagcrawl::statusSummary(interrupted);
  } catch (...) {
    // No memory for the summary: the run ends without it.
  }
  ::_exit(status);
}

// The way out of a run that no signal ended.
[[noreturn]] void endRun(int status) { endRun(status, false); }

// Runs on the signal thread. The temporary files go first: removeTempFiles waits for files
// being created at that moment (at most 3 s, on a file system that holds an open up) and then
// removes them. From there the run ends within kSignalGrace whatever the other threads and
// standard output are doing: the ordinary way out runs on a thread of its own, and when it
// still waits after the grace (behind a way out already under way, or to write the summary to
// a terminal that takes nothing), the process ends without it.
[[noreturn]] void onSignal(int signal) {
  int status = 128 + signal;
  tagcrawl::removeTempFiles();
  if (!tagcrawl::startThread([status] { endRun(status, true); }).empty()) {
    endRun(status, true);  // no thread to be had: the way out without a bound on its wait
  }
  std::this_thread::sleep_for(kSignalGrace);
  ::_exit(status);
}

// The main thread's course, from start-up to the way out.
[[noreturn]] void run(int argc, char** argv) {
  tagcrawl::openMissingStandardStreams();
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);  // a file-size limit then fails the write instead of killing us
  tagcrawl::setWayOut(endRun);
  if (std::string cause = tagcrawl::handleEndingSignals(onSignal); !cause.empty()) {
    tagcrawl::endRunWith(cause);
  }
  tagcrawl::Settings settings;
  int status = 0;
  if (!tagcrawl::startUp(argc, argv, &settings, &status)) endRun(status);
  // A directory that cannot be opened is reached by its path: creating the first picture's
  // file then says why it fails. Its stale temporary files are swept by path as well, when it
  // can be read at all.
  if (!tagcrawl::openDownloadDir(settings.filepath)) {
    tagcrawl::removeStaleTempFiles(settings.filepath);
  }
  tagcrawl::findOtherQueries(settings.homedir, settings.options.site, settings.filepath);
  if (std::string cause = tagcrawl::http::init(settings.netrcFile); !cause.empty()) {
    tagcrawl::endRunWith(cause);
  }
  if (std::string cause = tagcrawl::statusStart(tagcrawl::http::bytesReceived, leftByTheRun);
      !cause.empty()) {
    tagcrawl::endRunWith(cause);
  }
  endRun(tagcrawl::runCrawl(settings, tagcrawl::livePageLoop(settings)));
}

}  // namespace

int main(int argc, char** argv) {
  try {
    run(argc, argv);
  } catch (...) {
    tagcrawl::endRunWith(tagcrawl::thrownMessage());
  }
}
