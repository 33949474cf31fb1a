// tagcrawl: downloads the pictures of a tag query from konachan or danbooru.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <mutex>
#include <system_error>
#include <thread>

#include "crawl/crawl.h"
#include "download/store.h"
#include "http/client.h"
#include "report/report.h"
#include "report/status.h"
#include "settings/settings.h"
#include "signals.h"

namespace {

// How long a signal lets the ordinary way out run after the temporary files are gone.
constexpr auto kSignalGrace = std::chrono::milliseconds(500);

// Held for good by the first way out: any later one waits for it.
std::mutex exitMutex;

// Every way out: no temporary file stays, a terminal gets the summary, and the process ends
// at once, leaving the event loops and the store thread where they are.
[[noreturn]] void endRun(int status) {
  exitMutex.lock();
  tagcrawl::removeTempFiles();
  tagcrawl::statusSummary();
  ::_exit(status);
}

// Runs on the signal thread. A signal ends the run within a second whatever the other threads
// are doing: the temporary files go first, then the ordinary way out runs on a thread of its
// own, and when it still waits after the grace (behind a way out already under way, or to
// write the summary to a terminal that takes nothing), the process ends without it.
[[noreturn]] void onSignal(int signal) {
  int status = 128 + signal;
  tagcrawl::removeTempFiles();
  try {
    std::thread([status] { endRun(status); }).detach();
  } catch (const std::system_error&) {
    endRun(status);  // no thread to be had: the way out without a bound on its wait
  }
  std::this_thread::sleep_for(kSignalGrace);
  ::_exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  tagcrawl::openMissingStandardStreams();
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);  // a file-size limit then fails the write instead of killing us
  tagcrawl::handleEndingSignals(onSignal);
  tagcrawl::Settings settings;
  int status = 0;
  if (!tagcrawl::startUp(argc, argv, &settings, &status)) endRun(status);
  tagcrawl::removeStaleTempFiles(settings.filepath);
  tagcrawl::http::init(settings.netrcFile);
  tagcrawl::statusStart(tagcrawl::http::bytesReceived);
  endRun(tagcrawl::runCrawl(settings, tagcrawl::livePageLoop(settings)));
}
