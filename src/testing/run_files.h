// What the unit tests of the run's files share: a fixture whose every test starts with a
// directory of its own and the state of a run that has not begun (no run's directory opened,
// no file registered), and storing a file through the store thread. For the tests only.
#pragma once

#include <future>
#include <string>
#include <utility>

#include "download/file_registry.h"
#include "download/run_dir.h"
#include "download/store_thread.h"
#include "testing/files.h"

namespace tagcrawl {

/// A fixture for the tests of the run's directory, its files and the store thread: each test
/// starts as a run that has not opened its directory nor registered a file, and leaves none of
/// what it opened or registered to the tests after it, whichever runs next in the process. The
/// store thread, once started, stays: it holds nothing of a test once its queue is empty.
class RunFilesTest : public TempDirTest {
 protected:
  void SetUp() override {
    resetRunFiles();
    TempDirTest::SetUp();
  }
  void TearDown() override {
    TempDirTest::TearDown();
    resetRunFiles();
  }

 private:
  static void resetRunFiles() {
    forgetRunDirForTests();
    resetRegistryForTests();
  }
};

/// Stores the file open as `fd`, at `tempPath` ("" for an unnamed file), under `finalPath`
/// through the store thread and waits for it.
inline StoreResult storeAndWait(int fd, const std::string& tempPath, const std::string& finalPath) {
  std::promise<StoreResult> result;
  Finished f;
  f.fd = fd;
  f.tempPath = tempPath;
  f.finalPath = finalPath;
  f.name = "u.jpg";
  storePicture(std::move(f), [&](StoreResult r, std::string) { result.set_value(r); });
  return result.get_future().get();
}

}  // namespace tagcrawl
