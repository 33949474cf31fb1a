// tagcrawl: downloads the pictures of a tag query from konachan or danbooru.
#include <unistd.h>

#include <csignal>
#include <mutex>

#include "crawl/crawl.h"
#include "download/store.h"
#include "http/client.h"
#include "report/report.h"
#include "report/status.h"
#include "settings/settings.h"
#include "signals.h"

namespace {

// Held for good by the first way out: a signal during the end of the run waits for it.
std::mutex exitMutex;

// Every way out: no temporary file stays, a terminal gets the summary, and the process ends
// at once, leaving the event loops and the store thread where they are.
[[noreturn]] void endRun(int status) {
  exitMutex.lock();
  tagcrawl::removeTempFiles();
  tagcrawl::statusSummary();
  ::_exit(status);
}

void onSignal(int signal) { endRun(128 + signal); }

}  // namespace

int main(int argc, char** argv) {
  tagcrawl::openMissingStandardStreams();
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);  // a file-size limit then fails the write instead of killing us
  tagcrawl::handleEndingSignals(onSignal);
  tagcrawl::Settings settings;
  int status = 0;
  if (!tagcrawl::startUp(argc, argv, &settings, &status)) endRun(status);
  tagcrawl::http::init();
  tagcrawl::statusStart(tagcrawl::http::bytesReceived);
  endRun(tagcrawl::runCrawl(settings, tagcrawl::livePageLoop(settings)));
}
