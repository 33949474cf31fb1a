// tagcrawl: downloads the pictures of a tag query from konachan or danbooru.
#include <unistd.h>

#include <csignal>

#include "crawl/crawl.h"
#include "download/store.h"
#include "http/client.h"
#include "report/report.h"
#include "report/status.h"
#include "settings/settings.h"

namespace {

// Every way out after start-up: no temporary file stays, and a terminal gets the summary.
void cleanUp() {
  tagcrawl::removeTempFiles();
  tagcrawl::statusSummary();
}

void onSignal(int signal) { tagcrawl::exitNow(128 + signal); }

}  // namespace

int main(int argc, char** argv) {
  tagcrawl::openMissingStandardStreams();
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);  // a file-size limit then fails the write instead of killing us
  tagcrawl::installSignalHandling(onSignal);
  tagcrawl::setExitCleanup(cleanUp);
  tagcrawl::Settings settings = tagcrawl::startUp(argc, argv);
  tagcrawl::http::init();
  tagcrawl::statusStart(tagcrawl::http::bytesReceived);
  int status = tagcrawl::runCrawl(settings, tagcrawl::livePageLoop(settings));
  tagcrawl::exitNow(status);
}
