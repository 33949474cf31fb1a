// tagcrawl: downloads the pictures of a tag query from konachan or danbooru.
#include <csignal>

#include "crawl/crawl.h"
#include "download/download.h"
#include "http/client.h"
#include "report/report.h"
#include "settings/settings.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);  // a file-size limit then fails the write instead of killing us
  tagcrawl::http::init();
  tagcrawl::setExitCleanup(tagcrawl::removeTempFiles);
  tagcrawl::installSignalHandling();
  tagcrawl::Settings settings = tagcrawl::startUp(argc, argv);
  tagcrawl::exitNow(tagcrawl::runCrawl(settings));
}
