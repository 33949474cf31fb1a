/*
 * Checks the page loop and its reading of one listing answer without network, disk or clock. The
 * first test hands hand-made answers straight to judgeListing and compares the verdict and the
 * counts it leaves behind. The others run the whole of runCrawl over a Script, whose callbacks
 * feed it listing answers and page results in turn and record what it asked, printed, downloaded
 * and waited for. Each of them builds its Script and Settings, runs the walk to its exit status,
 * and then compares the records with what the walk should have done. Decoding, selection and
 * address building are the real code, so bodies are given as JSON text.
 */
#include "crawl/crawl.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace tagcrawl {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The origin that runCrawl must arrive at for settings that leave the site at its default.
const std::string kOrigin = "https://konachan.com";

// Spells out the whole expected address instead of calling listingAddress, so that a change in the
// built address shows here. The tag is the one settings() sets; the two must change together.
std::string pageAddress(int page) {
  return kOrigin + "/post.json?limit=100&page=" + std::to_string(page) + "&tags=cat";
}

// An answer that arrived whole: ok is set, so judgeListing goes on to the status. The default body
// holds no records, so a bare answer(200) is an empty page and ends the walk.
ListingResponse answer(long status, std::string body = "[]", std::string retryAfter = "") {
  ListingResponse r;
  r.outcome.ok = true;
  r.outcome.response.status = status;
  r.body = std::move(body);
  r.outcome.response.retryAfter = std::move(retryAfter);
  return r;
}

// Applies `change` to a copy and returns it, so that a table row can set, inside its initializer,
// a field that answer() has no parameter for, such as browserCheck.
template <typename Change>
ListingResponse with(ListingResponse r, Change change) {
  change(r);
  return r;
}

// A request that did not succeed: ok is left unset, so judgeListing never reads the status as an
// answer. A status other than 0 stands for a body cut after its headers came; runCrawl still
// prints it. The texts differ on purpose: `error` goes into the line that ends the run, `cause`
// into the message of a retry, and the rows tell which was used.
ListingResponse failure(http::Failure kind, long status = 0) {
  ListingResponse r;
  r.outcome.failure = kind;
  r.outcome.response.status = status;
  r.outcome.error = "Get \"x\": Recv failure: Connection reset by peer";
  r.outcome.cause = "Recv failure: Connection reset by peer";
  return r;
}

// A page body with one object for each address, holding nothing but file_url. The addresses are
// not escaped, so they must hold no quote or backslash. An empty list gives "[]".
std::string records(std::initializer_list<const char*> urls) {
  std::string body = "[";
  // The body starts as the lone bracket, so a size over 1 means that an object is already there
  // and a comma is due.
  for (const char* u : urls) {
    if (body.size() > 1) body += ",";
    body += std::string("{\"file_url\":\"") + u + "\"}";
  }
  return body + "]";
}

// Long for its table of cases, which a reader takes row by row; the steps are few.
TEST(ListingVerdictTest, WhatOneAnswerMeansForTheWalk) {
  using F = http::Failure;
  const std::string reset = "Get \"x\": Recv failure: Connection reset by peer";
  // Each row gives the counts before the answer and those that must be left after it. Fields left
  // out keep their defaults, and those named must follow the order of declaration. The rows fix
  // both limits: failed going from 7 to 8 ends the run, and so does finalInARow going from 1 to 2,
  // while a 503 or a transport failure puts finalInARow back to 0. In the Retry-After row the
  // third failure alone would wait 4 seconds, and the site's 20 wins.
  const struct {
    const char* name;
    ListingResponse response;
    Tries before = {};
    WalkStep step;
    std::string message = "";
    int pause = 0;  // seconds, for kAskAgain
    int status = 0;
    // A fatal failure ends the run before anything is counted, so 2 stays 2. A 200 clears the
    // counts before its body is decoded, so they are 0 even when decoding then fails.
    Tries after = {};
    size_t records = 0;
  } cases[] = {
      {.name = "a 200 goes on with its records and clears the count",
       .response = answer(200, records({"https://h/a.jpg", "https://h/b.jpg"})),
       .before = {.failed = 3, .finalInARow = 1},
       .step = WalkStep::kGoOn,
       .after = {.failed = 0, .finalInARow = 0},
       .records = 2},
      {.name = "a null page goes on with none",
       .response = answer(200, "null"),
       .step = WalkStep::kGoOn},
      {.name = "a refusal asks again, with the site's reason",
       .response = answer(503, R"({"reason":"busy"})"),
       .step = WalkStep::kAskAgain,
       .message = "status 503: busy",
       .pause = 1,
       .after = {.failed = 1, .finalInARow = 0}},
      {.name = "a browser check says so, not its page",
       .response = with(answer(403, R"({"message":"a page for a browser"})"),
                        [](ListingResponse& r) { r.outcome.response.browserCheck = true; }),
       .step = WalkStep::kAskAgain,
       .message = "status 403: the site asks for a browser check (cf-mitigated: challenge)",
       .pause = 1,
       .after = {.failed = 1, .finalInARow = 1}},
      {.name = "Retry-After lengthens the pause",
       .response = answer(429, "", "20"),
       .before = {.failed = 2, .finalInARow = 0},
       .step = WalkStep::kAskAgain,
       .message = "status 429",
       .pause = 20,
       .after = {.failed = 3, .finalInARow = 0}},
      {.name = "the eighth refusal in a row ends the run",
       .response = answer(503),
       .before = {.failed = 7, .finalInARow = 0},
       .step = WalkStep::kEnd,
       .message = "page 3 refused 8 times in a row, last with status 503",
       .status = 1,
       .after = {.failed = 8, .finalInARow = 0}},
      {.name = "a second final refusal in a row ends the run",
       .response = answer(404),
       .before = {.failed = 1, .finalInARow = 1},
       .step = WalkStep::kEnd,
       .message = "page 3 refused 2 times in a row, last with status 404",
       .status = 1,
       .after = {.failed = 2, .finalInARow = 2}},
      {.name = "a final refusal after another answer asks again",
       .response = answer(404),
       .before = {.failed = 1, .finalInARow = 0},
       .step = WalkStep::kAskAgain,
       .message = "status 404",
       .pause = 2,
       .after = {.failed = 2, .finalInARow = 1}},
      {.name = "a failure asks again and breaks a row of final refusals",
       .response = failure(F::kTransient),
       .before = {.failed = 1, .finalInARow = 1},
       .step = WalkStep::kAskAgain,
       .message = "Recv failure: Connection reset by peer",
       .pause = 2,
       .after = {.failed = 2, .finalInARow = 0}},
      {.name = "a cut body of a 200 is a failure",
       .response = failure(F::kTransient, 200),
       .step = WalkStep::kAskAgain,
       .message = "Recv failure: Connection reset by peer",
       .pause = 1,
       .after = {.failed = 1, .finalInARow = 0}},
      {.name = "the eighth failure in a row ends the run",
       .response = failure(F::kTransient),
       .before = {.failed = 7, .finalInARow = 0},
       .step = WalkStep::kEnd,
       .message = "page 3 failed 8 times in a row, last: " + reset,
       .status = 1,
       .after = {.failed = 8, .finalInARow = 0}},
      {.name = "a fatal failure ends the run at once",
       .response = failure(F::kFatal),
       .before = {.failed = 2, .finalInARow = 0},
       .step = WalkStep::kEnd,
       .message = reset,
       .status = 1,
       .after = {.failed = 2, .finalInARow = 0}},
      {.name = "an address that cannot be asked for ends the run at once",
       .response = failure(F::kAddress),
       .step = WalkStep::kEnd,
       .message = reset,
       .status = 1},
      {.name = "a page that does not decode ends the run with 2",
       .response = answer(200, "[1.5]"),
       .before = {.failed = 2, .finalInARow = 0},
       .step = WalkStep::kEnd,
       .message = "page 3 does not decode: record 0: 1.5 is not an object (byte 1)",
       .status = 2,
       .after = {.failed = 0, .finalInARow = 0}},
  };
  for (const auto& c : cases) {
    // judgeListing changes the counts through its pointer, so each row works on a copy of its own.
    Tries tries = c.before;
    // The page number 3 is the one in the expected messages. The time is fixed at 0, so the pauses
    // do not depend on the clock.
    ListingVerdict v = judgeListing(c.response, 3, &tries, 0);
    EXPECT_EQ(v.step, c.step) << c.name;
    EXPECT_EQ(v.message, c.message) << c.name;
    // The pause has a meaning only when the page is asked for again, and the status only when the
    // run ends, so each is compared for its own step alone.
    if (c.step == WalkStep::kAskAgain) {
      EXPECT_EQ(v.pause, seconds(c.pause)) << c.name;
    }
    if (c.step == WalkStep::kEnd) {
      EXPECT_EQ(v.status, c.status) << c.name;
    }
    // Both counts are compared for each row, whatever its step, because the next answer for the
    // page is judged by what this one left in them.
    EXPECT_EQ(tries.failed, c.after.failed) << c.name;
    EXPECT_EQ(tries.finalInARow, c.after.finalInARow) << c.name;
    EXPECT_EQ(v.records.size(), c.records) << c.name;
  }
}

// A scripted world for the page loop: listing answers in turn, page results in turn, and a
// record of what the loop did.
struct Script {
  // Taken from the front, but the last one stays and is given again for each further request; with
  // none at all the answer is an empty page. One refusal is therefore enough to script a whole row
  // of them. On konachan a last answer with records would never end the walk by itself: something
  // else in the script must.
  std::deque<ListingResponse> answers;
  // One is used up for each downloaded page. Once they run out, a page ends with no picture given
  // up and no fatal error.
  std::deque<PageResult> results;
  std::vector<std::string> asked;                   // listing addresses requested
  std::vector<std::vector<std::string>> downloads;  // pictures of each downloaded page
  std::vector<std::vector<std::string>> digests;    // and the MD5 each must have
  std::vector<milliseconds> pauses;
  std::vector<std::string> waits;  // what the loop said it waits for, before each pause
  std::vector<std::string> out, err;
  std::vector<int64_t> asking;       // the page of each listing request, told before it
  std::vector<int64_t> withoutFile;  // the counts of posts without a file address told
  LeftPartials left;                 // what the directory's partial files hold
  // At 0 no line fails, because the count of lines is at least 1 by the time it is compared.
  size_t failingLine = 0;  // the number of the stdout line that fails to be written, from 1

  // The callbacks hold a pointer to this Script, so it must outlive the loop and stay where it is
  // while the loop is in use. The tests keep it as a local and pass the loop on as a temporary.
  PageLoop loop() {
    PageLoop l;
    l.requestAPI = [this](const std::string& website) {
      asked.push_back(website);
      if (answers.empty()) return answer(200, "[]");
      // Copied, not moved: the last answer stays in the queue to be given again.
      ListingResponse r = answers.front();
      if (answers.size() > 1) answers.pop_front();  // the last answer repeats
      return r;
    };
    l.downloadPage = [this](const std::vector<Wanted>& pictures) {
      std::vector<std::string> urls;
      for (const Wanted& w : pictures) urls.push_back(w.picURL);
      downloads.push_back(urls);
      // One entry is added here for each one in `downloads`, so the same index names the same page
      // in both.
      digests.emplace_back();
      for (const Wanted& w : pictures) digests.back().push_back(w.md5);
      PageResult r;
      if (!results.empty()) {
        r = results.front();
        results.pop_front();
      }
      // Worked out from the pictures asked for, over whatever the scripted result held: two
      // pictures with both given up make 0 stored.
      r.stored = static_cast<int64_t>(urls.size() - r.givenUp.size());
      return r;
    };
    l.pause = [this](milliseconds d) { pauses.push_back(d); };
    l.printLine = [this](std::string_view line) {
      // The line is recorded before it is reported as failed, so `out` also holds the line that
      // could not be written.
      out.emplace_back(line);
      return out.size() != failingLine;
    };
    // A fixed text, which runCrawl passes on to printError after a failed line; a test finds it in
    // `err`.
    l.outputError = [] { return std::string("writing standard output: Broken pipe"); };
    l.printError = [this](std::string_view line) { err.emplace_back(line); };
    l.listingRetry = [this](int64_t page, int attempt, std::string_view cause, milliseconds d) {
      waits.push_back("page " + std::to_string(page) + " attempt " + std::to_string(attempt) +
                      ": " + std::string(cause) + " for " + std::to_string(d.count()) + " ms");
    };
    l.pausing = [this](milliseconds d) {
      waits.push_back("pausing for " + std::to_string(d.count()) + " ms");
    };
    l.asking = [this](int64_t page) { asking.push_back(page); };
    // Nothing is recorded here, but the callbacks must be set: runCrawl calls them
    // unconditionally, and calling an empty std::function throws.
    l.pageStarted = [](int64_t, int64_t) {};
    l.pageEnded = [] {};
    l.postsWithoutFile = [this](int64_t count) { withoutFile.push_back(count); };
    l.leftPartials = [this] { return left; };
    return l;
  }
};

// The directory is never touched, as downloadPage is scripted; its name shows up again in the hint
// about partial files. No aspect is set, so a test that wants pictures filtered by shape sets the
// aspect, its mark in `passed` and the ratio itself.
Settings settings() {
  Settings s;
  s.options.tags = "cat";
  s.filepath = "/nowhere";
  return s;
}

// A body of null counts as an empty page, just as "[]" does. Three requests make two pauses, since
// nothing follows the last page.
TEST(PageLoopTest, WalksToTheFirstEmptyPagePausingBetweenPages) {
  Script s;
  s.answers = {answer(200, records({"https://h/a.jpg", "https://h/b.jpg"})),
               answer(200, records({"https://h/c.jpg"})), answer(200, "null")};
  EXPECT_EQ(runCrawl(settings(), s.loop()), 0);
  EXPECT_EQ(s.asked, (std::vector<std::string>{pageAddress(1), pageAddress(2), pageAddress(3)}));
  EXPECT_EQ(s.out,
            (std::vector<std::string>{"Page:  1", "200", "Page:  2", "200", "Page:  3", "200"}));
  // The empty third page does not reach downloadPage. The check is an ASSERT because the next line
  // reads the first entry.
  ASSERT_EQ(s.downloads.size(), 2u);
  EXPECT_EQ(s.downloads[0], (std::vector<std::string>{"https://h/a.jpg", "https://h/b.jpg"}));
  EXPECT_EQ(s.pauses, (std::vector<milliseconds>{seconds(1), seconds(1)}));
  EXPECT_TRUE(s.err.empty());
}

// The walk goes on by the number of records on a page, not by the number selected. The one picture
// is 4:3, about 1.33, against the 1.78 asked for, so nothing is selected, and yet page 2 must be
// asked for.
TEST(PageLoopTest, PageWithNothingSelectedGoesOnWithoutDownloading) {
  Script s;
  Settings st = settings();
  st.options.aspect = "16:9";
  st.options.passed = {"aspect"};
  st.ratio = 16.0 / 9.0;
  s.answers = {answer(200, R"([{"file_url":"https://h/a.jpg","width":4,"height":3}])"),
               answer(200, "[]")};
  EXPECT_EQ(runCrawl(st, s.loop()), 0);
  EXPECT_TRUE(s.downloads.empty());
  EXPECT_EQ(s.asked.size(), 2u);
}

// Long for its table of cases, which a reader takes row by row; the steps are few.
TEST(PageLoopTest, RefusalsAndFailuresArePacedAndCountedInARow) {
  using F = http::Failure;
  // Each row is a run that stays on page 1. The pauses double from 1 second to 16 and are then
  // held at 30. A run ended by its eighth failure has seven of them, as no pause follows the last.
  // Rows with a single refusal rely on the Script giving its last answer again.
  struct Case {
    const char* name;
    std::vector<ListingResponse> answers;
    int status = 0;
    std::vector<int> pauses = {};  // seconds; the empty page that ends the walk has none
    // Left empty, the printed lines are not compared for that row.
    std::vector<std::string> out = {};
    std::string error = "";  // the final line on standard error, "" for none
  } cases[] = {
      {.name = "seven 503 are survived",
       .answers = {answer(503), answer(503), answer(503), answer(503), answer(503), answer(503),
                   answer(503), answer(200)},
       .pauses = {1, 2, 4, 8, 16, 30, 30}},
      {.name = "the eighth 503 ends the run",
       .answers = {answer(503, R"({"success":false,"reason":"busy"})")},
       .status = 1,
       .pauses = {1, 2, 4, 8, 16, 30, 30},
       .error = "page 1 refused 8 times in a row, last with status 503: busy"},
      {.name = "a status that will not change ends the run at its second answer",
       .answers = {answer(410, R"({"message":"You cannot go beyond page 1000."})")},
       .status = 1,
       .pauses = {1},
       .out = {"Page:  1", "410", "Page:  1", "410"},
       .error = "page 1 refused 2 times in a row, last with status 410: You cannot go beyond page "
                "1000."},
      {.name = "final statuses count only in a row",
       .answers = {answer(404), answer(503), answer(404), answer(200)},
       .pauses = {1, 2, 4}},
      {.name = "408, 421, 425 and 429 may change",
       .answers = {answer(408), answer(425), answer(429), answer(200)},
       .pauses = {1, 2, 4}},
      {.name = "transport failures count as refusals and print no status",
       .answers = {failure(F::kTransient), failure(F::kTransient), answer(200)},
       .pauses = {1, 2},
       .out = {"Page:  1", "Page:  1", "Page:  1", "200"}},
      {.name = "a cut body prints the status that arrived",
       .answers = {failure(F::kTransient, 200), answer(200)},
       .pauses = {1},
       .out = {"Page:  1", "200", "Page:  1", "200"}},
      {.name = "refusals and failures share one count",
       .answers = {answer(503), failure(F::kTransient), answer(503), failure(F::kTransient),
                   answer(503), failure(F::kTransient), answer(503), failure(F::kTransient)},
       .status = 1,
       .pauses = {1, 2, 4, 8, 16, 30, 30},
       .error =
           "page 1 failed 8 times in a row, last: Get \"x\": Recv failure: Connection reset by "
           "peer"},
      {.name = "421 waits at least a second",
       .answers = {answer(421, "", "0"), answer(200)},
       .pauses = {1},
       .out = {"Page:  1", "421", "Page:  1", "200"}},
      {.name = "a page that does not decode ends the run with 2",
       .answers = {answer(200, "[1.5]")},
       .status = 2,
       .out = {"Page:  1", "200"},
       .error = "page 1 does not decode: record 0: 1.5 is not an object (byte 1)"},
  };
  for (const Case& c : cases) {
    Script s;
    // The table holds a vector and the Script a deque, so the answers are copied over element by
    // element.
    s.answers.assign(c.answers.begin(), c.answers.end());
    EXPECT_EQ(runCrawl(settings(), s.loop()), c.status) << c.name;
    std::vector<milliseconds> pauses;
    for (int p : c.pauses) pauses.push_back(seconds(p));
    EXPECT_EQ(s.pauses, pauses) << c.name;
    if (!c.out.empty()) {
      EXPECT_EQ(s.out, c.out) << c.name;
    }
    if (c.error.empty()) {
      EXPECT_TRUE(s.err.empty()) << c.name << ": " << (s.err.empty() ? "" : s.err.back());
    } else {
      // An ASSERT, because back() on an empty vector is undefined; when it fails, the remaining
      // rows are not run.
      ASSERT_FALSE(s.err.empty()) << c.name;
      EXPECT_EQ(s.err.back(), c.error) << c.name;
    }
    // However often the page was refused, the address asked for must stay that of page 1: only a
    // page that was read moves the number on.
    for (const std::string& a : s.asked) EXPECT_EQ(a, pageAddress(1)) << c.name;
  }
}

// The 200 for page 1 clears the count, so the 404 on page 2 is attempt 1 again and waits 1 second,
// not 4. The failed transfer is told by its short cause, without the address.
TEST(PageLoopTest, TellsWhatItWaitsForBeforeEachPause) {
  Script s;
  s.answers = {answer(503, R"({"reason":"busy"})"), failure(http::Failure::kTransient),
               answer(200, records({"https://h/a.jpg"})), answer(404), answer(200, "[]")};
  EXPECT_EQ(runCrawl(settings(), s.loop()), 0);
  EXPECT_EQ(s.waits, (std::vector<std::string>{
                         "page 1 attempt 1: status 503: busy for 1000 ms",
                         "page 1 attempt 2: Recv failure: Connection reset by peer for 2000 ms",
                         "pausing for 1000 ms",
                         "page 2 attempt 1: status 404 for 1000 ms",
                     }));
  // Each wait is told exactly once, so the two lists have the same length.
  EXPECT_EQ(s.waits.size(), s.pauses.size());
  // A repeated request is announced under the same page number: page 1 takes three requests and
  // page 2 two.
  EXPECT_EQ(s.asking, (std::vector<int64_t>{1, 1, 1, 2, 2}));
}

// Three of the four posts on page 1 are 2:1, and two of those have no address, one with the field
// missing and one with it null, which makes 2. Page 2 lacks none, and then the callback is not
// called at all, so no 0 follows in the list.
TEST(PageLoopTest, CountsTheSelectedPostsWithoutAFileAddress) {
  Script s;
  Settings st = settings();
  st.options.aspect = "2:1";
  st.options.passed = {"aspect"};
  st.ratio = 2;
  s.answers = {answer(200, R"([{"file_url":"https://h/a.jpg","width":2,"height":1},)"
                           R"({"width":2,"height":1},{"file_url":null,"width":2,"height":1},)"
                           R"({"width":4,"height":3}])"),  // not selected: not counted
               answer(200, R"([{"file_url":"https://h/b.jpg","width":2,"height":1}])"),
               answer(200, "[]")};
  EXPECT_EQ(runCrawl(st, s.loop()), 0);
  EXPECT_EQ(s.withoutFile, (std::vector<int64_t>{2}));
}

// A write that finds the file system full names what the partial files left hold; any other
// fatal error, or a full one with none left, is told as it is.
TEST(PageLoopTest, AFullFileSystemSaysWhatThePartialFilesHold) {
  const std::string full = "write /nowhere/.a.jpg.part: No space left on device";
  // The hint depends on the error text and on what is left. 43201331 bytes over 1048576 is 41.2
  // MiB. A command to remove the files is given only with onlyThese set; without it the pattern
  // would take in other files too, and the line tells just their count and size.
  const struct {
    const char* name;
    std::string fatal;
    LeftPartials left = {};
    std::string want;
  } cases[] = {
      {.name = "full, twelve left",
       .fatal = full,
       .left = {.count = 12, .bytes = 43201331, .onlyThese = true},
       .want = full + " (12 partial files hold 41.2 MiB: rm /nowhere/.*.part frees them)"},
      {.name = "over the quota, one left",
       .fatal = "open /nowhere/.tagcrawl-x.part: Disk quota exceeded",
       .left = {.count = 1, .bytes = 10, .onlyThese = true},
       .want = "open /nowhere/.tagcrawl-x.part: Disk quota exceeded (1 partial file holds 10 B: rm "
               "/nowhere/.*.part frees it)"},
      {.name = "full, beside files of others",
       .fatal = full,
       .left = {.count = 2, .bytes = 2048, .onlyThese = false},
       .want = full + " (2 partial files this run kept hold 2.0 KiB)"},
      {.name = "full, none left", .fatal = full, .want = full},
      {.name = "another error",
       .fatal = "write /nowhere/.a.jpg.part: Input/output error",
       .left = {.count = 12, .bytes = 43201331, .onlyThese = true},
       .want = "write /nowhere/.a.jpg.part: Input/output error"},
  };
  for (const auto& c : cases) {
    Script s;
    // The only answer has a picture and would be given again, but the fatal result ends the run on
    // page 1.
    s.answers = {answer(200, records({"https://h/a.jpg"}))};
    PageResult r;
    r.fatal = c.fatal;
    s.results = {r};
    s.left = c.left;
    EXPECT_EQ(runCrawl(settings(), s.loop()), 1) << c.name;
    // The whole list is compared: the hint belongs to the line of the error and is not a second
    // line.
    EXPECT_EQ(s.err, (std::vector<std::string>{c.want})) << c.name;
  }
}

// The names are matched exactly, so a capital letter already makes a site unknown, and an empty
// name is shown as a pair of quotes. The Script has no answers and so gives an empty page: one
// request shows which listing is walked.
TEST(PageLoopTest, AnUnknownSiteIsNamedAndWalksKonachan) {
  for (const char* site : {"Danbooru", "danboru", ""}) {
    Script s;
    Settings st = settings();
    st.options.site = site;
    EXPECT_EQ(runCrawl(st, s.loop()), 0) << site;
    EXPECT_EQ(s.err, (std::vector<std::string>{"unknown site \"" + std::string(site) +
                                               "\": using konachan's listing"}))
        << site;
    EXPECT_EQ(s.asked, (std::vector<std::string>{pageAddress(1)})) << site;
  }
  // The two known names must bring no such line.
  for (const char* site : {"konachan", "danbooru"}) {
    Script s;
    Settings st = settings();
    st.options.site = site;
    EXPECT_EQ(runCrawl(st, s.loop()), 0) << site;
    EXPECT_TRUE(s.err.empty()) << site;
  }
}

// The pictures given up are counted over the whole walk and told once at its end, so page 2 is
// still asked for. The line holds their number, not the reason for each.
TEST(PageLoopTest, GivenUpPicturesDoNotStopTheWalkButSetTheStatus) {
  Script s;
  s.answers = {answer(200, records({"https://h/a.jpg", "https://h/b.jpg"})), answer(200, "[]")};
  PageResult r;
  r.givenUp = {{"https://h/a.jpg", "status 404 after 2 attempts"},
               {"https://h/b.jpg", "file name too long"}};
  s.results = {r};
  EXPECT_EQ(runCrawl(settings(), s.loop()), 1);
  EXPECT_EQ(s.asked.size(), 2u);
  EXPECT_EQ(s.err, (std::vector<std::string>{"2 pictures could not be stored"}));
}

// The second page is there to show that it is not asked for. The error says that there is no room,
// but `left` is at its default with no partial files, so the line carries no hint.
TEST(PageLoopTest, AFatalPageEndsTheRunWithItsMessageAndNoPause) {
  Script s;
  s.answers = {answer(200, records({"https://h/a.jpg"})),
               answer(200, records({"https://h/b.jpg"}))};
  PageResult r;
  r.fatal = "open /nowhere/.tagcrawl-x.part: No space left on device";
  s.results = {r};
  EXPECT_EQ(runCrawl(settings(), s.loop()), 1);
  EXPECT_EQ(s.asked.size(), 1u);
  EXPECT_TRUE(s.pauses.empty());
  EXPECT_EQ(s.err, (std::vector<std::string>{r.fatal}));
}

TEST(PageLoopTest, AFailedWriteToStandardOutputEndsTheRun) {
  for (size_t failing : {1, 2}) {
    Script s;
    s.failingLine = failing;
    s.answers = {answer(200, records({"https://h/a.jpg"}))};
    EXPECT_EQ(runCrawl(settings(), s.loop()), 1) << failing;
    EXPECT_EQ(s.asked.size(), failing == 1 ? 0u : 1u) << failing;
    EXPECT_TRUE(s.downloads.empty()) << failing;
    EXPECT_EQ(s.err, (std::vector<std::string>{"writing standard output: Broken pipe"}));
  }
}

// A page of posts with these ids, each with a picture of its own.
std::string posts(std::initializer_list<int> ids) {
  std::string body = "[";
  for (int id : ids) {
    if (body.size() > 1) body += ",";
    body += "{\"id\":" + std::to_string(id) + ",\"file_url\":\"https://h/" + std::to_string(id) +
            ".jpg\"}";
  }
  return body + "]";
}

// Danbooru's pages from the second on are the posts before the smallest id of the page before,
// unless the query orders the posts by something else; konachan numbers every page. The walk, its
// lines and its end are the same either way. Long for its table of cases, which a reader takes row
// by row; the steps are few.
TEST(PageLoopTest, DanbooruWalksByIdFromPage2) {
  // The part of the address that does not change from page to page, up to the page parameter; the
  // rows give the rest.
  const std::string danbooru =
      "https://danbooru.donmai.us/posts.json?limit=200&only=id,file_url,md5,image_width,"
      "image_height,file_size&";
  const std::string konachan = "https://konachan.com/post.json?limit=100&";
  // In the first row the lowest id, 10, makes the next request b10, and then 5 makes b5, which is
  // empty. The check asks for b9, the second-lowest id, and gets post 5 back: the site does walk
  // by id, and the end is real. A last page with a single post has no second-lowest id, so the
  // other rows walked by id have no check.
  const struct {
    const char* name;
    const char* site = "danbooru";
    bool safemode = false;
    const char* tags = "cat";
    std::vector<std::string> pages;  // the answers before the empty page
    // After the empty page, when the page before held two posts or more: the answer to the
    // posts before its second-lowest id, asked for under the empty page's number.
    std::string check = "";
    std::vector<std::string> asked;  // after the site's path, the empty page's included
  } cases[] = {
      {.name = "ids on every page",
       .pages = {posts({30, 20, 10}), posts({9, 5})},
       .check = posts({5}),
       .asked = {"page=1&tags=cat", "page=b10&tags=cat", "page=b5&tags=cat", "page=b9&tags=cat"}},
      {.name = "safe",
       .safemode = true,
       .pages = {posts({8})},
       .asked = {"page=1&tags=cat+rating:g,s", "page=b8&tags=cat+rating:g,s"}},
      {.name = "an ordering word inside a tag orders nothing",
       .tags = "border:x",
       .pages = {posts({8})},
       .asked = {"page=1&tags=border:x", "page=b8&tags=border:x"}},
      {.name = "ordered otherwise: numbered pages",
       .tags = "cat+ordfav:alice",
       .pages = {posts({30, 20}), posts({10})},
       .asked = {"page=1&tags=cat+ordfav:alice", "page=2&tags=cat+ordfav:alice",
                 "page=3&tags=cat+ordfav:alice"}},
      {.name = "konachan numbers its pages",
       .site = "konachan",
       .pages = {posts({30, 20}), posts({10})},
       .asked = {"page=1&tags=cat", "page=2&tags=cat", "page=3&tags=cat"}},
      {.name = "konachan walks on past a page repeated",
       .site = "konachan",
       .pages = {posts({30, 20}), posts({30, 20})},
       .asked = {"page=1&tags=cat", "page=2&tags=cat", "page=3&tags=cat"}},
  };
  for (const auto& c : cases) {
    Script s;
    Settings st = settings();
    st.options.site = c.site;
    st.options.safemode = c.safemode;
    st.options.tags = c.tags;
    for (const std::string& body : c.pages) s.answers.push_back(answer(200, body));
    // The empty page comes before the answer to the check, in the order in which the walk asks for
    // them.
    s.answers.push_back(answer(200, "[]"));
    if (!c.check.empty()) s.answers.push_back(answer(200, c.check));
    EXPECT_EQ(runCrawl(st, s.loop()), 0) << c.name;
    std::vector<std::string> asked;
    // The site is a plain C string, so it is wrapped in a string_view to compare the text and not
    // the pointers.
    const std::string& origin = std::string_view(c.site) == "danbooru" ? danbooru : konachan;
    for (const std::string& tail : c.asked) asked.push_back(origin + tail);
    EXPECT_EQ(s.asked, asked) << c.name;
    std::vector<std::string> lines;
    for (size_t page = 1; page <= c.pages.size() + 1; ++page) {
      lines.push_back("Page:  " + std::to_string(page));
      lines.push_back("200");
    }
    // The check is made under the number of the empty page, so the same two lines are printed a
    // second time.
    if (!c.check.empty()) {
      lines.push_back("Page:  " + std::to_string(c.pages.size() + 1));
      lines.push_back("200");
    }
    EXPECT_EQ(s.out, lines) << c.name;
    // Neither the empty page nor the answer to the check is downloaded: post 5 comes back in the
    // check but was already fetched with page 2.
    EXPECT_EQ(s.downloads.size(), c.pages.size()) << c.name;
    EXPECT_TRUE(s.err.empty()) << c.name;
    // A pause after each page and before the check; none after the walk's last request.
    EXPECT_EQ(s.pauses.size(), c.asked.size() - 1) << c.name;
    // The last request, be it the empty page or the check, carries the number after the last page
    // with posts.
    EXPECT_EQ(s.asking.back(), static_cast<int64_t>(c.pages.size() + 1)) << c.name;
  }
}

// Where a danbooru site does not answer as danbooru does when walked by id, the walk turns to
// page numbers for good and says so once: a page asked for as the posts before an id is set
// aside and asked for again by its number after the pause between pages; a numbered page
// that breaks the rule is downloaded. An empty page after one of two posts or more is checked
// by the posts before the second-lowest id of that page, under the same page number; by
// number, a page that repeats the one before ends the walk with a line. Every post is
// downloaded once and the walk ends.
// Long for its table of cases, which a reader takes row by row; the steps are few.
TEST(PageLoopTest, DanbooruTurnsToPageNumbersWhereTheSiteDoesNotWalkById) {
  const std::string danbooru =
      "https://danbooru.donmai.us/posts.json?limit=200&only=id,file_url,md5,image_width,"
      "image_height,file_size&";
  // The line for a page asked for by id. It names the id that the request used, which is the
  // lowest one of the page before.
  const auto older = [](int page, int before) {
    return "page " + std::to_string(page) + ": the site did not answer page=b" +
           std::to_string(before) + " with older posts; going on by page numbers";
  };
  // Page 1 is asked for by number, so its line has no id to name and tells what is wrong with the
  // order instead.
  const std::string outOfOrder =
      "page 1: the site did not answer with positive post ids in descending order; going on by "
      "page numbers";
  // For the row with 900, 800 and 5 the order is fine, so the walk asks for b5 and gets nothing.
  // The check for b800 then brings 700 and 600 beside 5, so the empty page was not the end. In the
  // row read as a page past the end, b800 brings nothing although 700 must be there, which has the
  // same result. Both pages are set aside and page 2 is asked for by number.
  const struct {
    const char* name;
    const char* tags = "cat";
    // Where a repeated page ends the walk, the closing "[]" is one answer more than is asked for;
    // a walk that went on would show as a request too many.
    std::vector<std::string> answers;         // in turn, ending on an empty page
    std::vector<std::string> asked;           // the page parameter of each request
    std::vector<int> pages;                   // the page number of each request
    std::vector<std::vector<int>> downloads;  // the ids of each page downloaded
    std::vector<std::string> said;
  } cases[] = {
      {.name = "page=b<ID> read as page 1",
       .answers = {posts({30, 20}), posts({30, 20}), posts({10}), "[]"},
       .asked = {"1", "b20", "2", "3"},
       .pages = {1, 2, 2, 3},
       .downloads = {{30, 20}, {10}},
       .said = {older(2, 20)}},
      {.name = "page=b<ID> includes ID",
       .answers = {posts({30, 20}), posts({20, 19}), posts({19, 10}), "[]"},
       .asked = {"1", "b20", "2", "3"},
       .pages = {1, 2, 2, 3},
       .downloads = {{30, 20}, {19, 10}},
       .said = {older(2, 20)}},
      {.name = "a later page out of order",
       .answers = {posts({30, 20}), posts({19, 15}), posts({14, 3, 12}), posts({11}), "[]"},
       .asked = {"1", "b20", "b15", "3", "4"},
       .pages = {1, 2, 3, 3, 4},
       .downloads = {{30, 20}, {19, 15}, {11}},
       .said = {older(3, 15)}},
      {.name = "a post without an id",
       .answers = {posts({50, 40}), R"([{"file_url":"https://h/x.jpg"},{"id":"7"}])", posts({30}),
                   "[]"},
       .asked = {"1", "b40", "2", "3"},
       .pages = {1, 2, 2, 3},
       .downloads = {{50, 40}, {30}},
       .said = {older(2, 40)}},
      {.name = "a stray low id inside page 1",
       .answers = {posts({30, 5, 20}), posts({10, 1}), "[]"},
       .asked = {"1", "2", "3"},
       .pages = {1, 2, 3},
       .downloads = {{30, 5, 20}, {10, 1}},
       .said = {outOfOrder}},
      {.name = "an id 0 on page 1",
       .answers = {posts({30, 0}), posts({20, 10}), "[]"},
       .asked = {"1", "2", "3"},
       .pages = {1, 2, 3},
       .downloads = {{30, 0}, {20, 10}},
       .said = {outOfOrder}},
      // The posts before the stray id are none; those before the second-lowest are more than it.
      {.name = "a stray low id last on page 1",
       .answers = {posts({900, 800, 5}), "[]", posts({5, 700, 600}), posts({700, 600, 500}), "[]"},
       .asked = {"1", "b5", "b800", "2", "3"},
       .pages = {1, 2, 2, 2, 3},
       .downloads = {{900, 800, 5}, {700, 600, 500}},
       .said = {older(2, 5)}},
      {.name = "page=b<ID> read as a page past the end",
       .answers = {posts({900, 800, 700}), "[]", "[]", posts({600, 500}), "[]"},
       .asked = {"1", "b700", "b800", "2", "3"},
       .pages = {1, 2, 2, 2, 3},
       .downloads = {{900, 800, 700}, {600, 500}},
       .said = {older(2, 700)}},
      {.name = "the page ignored",
       .answers = {posts({900, 800, 700}), posts({900, 800, 700}), posts({900, 800, 700}), "[]"},
       .asked = {"1", "b700", "2"},
       .pages = {1, 2, 2},
       .downloads = {{900, 800, 700}},
       .said = {older(2, 700),
                "page 2: the site answered with the posts of page 1 again; the walk ends here"}},
      {.name = "the page ignored, ordered otherwise",
       .tags = "cat+order:score",
       .answers = {posts({900, 800, 700}), posts({900, 800, 700}), "[]"},
       .asked = {"1", "2"},
       .pages = {1, 2},
       .downloads = {{900, 800, 700}},
       .said = {"page 2: the site answered with the posts of page 1 again; the walk ends here"}},
      {.name = "the page ignored after a turn on page 3",
       .answers = {posts({30, 20}), posts({19, 15}), posts({30, 20}), posts({19, 15}), "[]"},
       .asked = {"1", "b20", "b15", "3"},
       .pages = {1, 2, 3, 3},
       .downloads = {{30, 20}, {19, 15}},
       .said = {older(3, 15),
                "page 3: the site answered with the posts of page 2 again; the walk ends here"}},
  };
  for (const auto& c : cases) {
    Script s;
    Settings st = settings();
    st.options.site = "danbooru";
    st.options.tags = c.tags;
    for (const std::string& body : c.answers) s.answers.push_back(answer(200, body));
    // Neither the turn to page numbers nor the early end is an error: the exit status stays 0.
    EXPECT_EQ(runCrawl(st, s.loop()), 0) << c.name;
    std::vector<std::string> asked;
    for (const std::string& p : c.asked) {
      asked.push_back(danbooru + "page=" + p + "&tags=" + c.tags);
    }
    EXPECT_EQ(s.asked, asked) << c.name;
    std::vector<std::string> lines;
    // A page that was set aside keeps its number, so its lines are printed again for each new
    // request.
    for (int page : c.pages) {
      lines.push_back("Page:  " + std::to_string(page));
      lines.push_back("200");
    }
    EXPECT_EQ(s.out, lines) << c.name;
    std::vector<std::vector<std::string>> downloads;
    for (const std::vector<int>& ids : c.downloads) {
      downloads.emplace_back();
      // The same address that posts() makes from an id, so the ids in the table stand for the
      // pictures.
      for (int id : ids) downloads.back().push_back("https://h/" + std::to_string(id) + ".jpg");
    }
    // Compared page by page, so a page that was set aside must be missing here, and a post must
    // not come twice.
    EXPECT_EQ(s.downloads, downloads) << c.name;
    // The list is compared whole, which shows that the turn is told once and not again for the
    // numbered pages after it.
    EXPECT_EQ(s.err, c.said) << c.name;
    // One pause after each request but the walk's last, a page set aside included.
    EXPECT_EQ(s.pauses.size(), c.asked.size() - 1) << c.name;
  }
}

// A digest passes only as 32 hexadecimal digits, and it is put in lower case. The others are too
// short, a number instead of a text, and one with a g at its end; each becomes empty. The page
// still decodes, and all four pictures are downloaded, three of them without a digest to check.
TEST(PageLoopTest, DigestsReachTheDownloadsWhenUsable) {
  Script s;
  s.answers = {
      answer(200, R"([{"file_url":"https://h/a.jpg","md5":"0123456789ABCDEF0123456789abcdef"},)"
                  R"({"file_url":"https://h/b.jpg","md5":"0123"},)"
                  R"({"file_url":"https://h/c.jpg","md5":7},)"
                  R"({"file_url":"https://h/d.jpg","md5":"0123456789abcdef0123456789abcdeg"}])"),
      answer(200, "[]")};
  EXPECT_EQ(runCrawl(settings(), s.loop()), 0);
  // An ASSERT, as the next check reads the first entry.
  ASSERT_EQ(s.digests.size(), 1u);
  EXPECT_EQ(s.digests[0],
            (std::vector<std::string>{"0123456789abcdef0123456789abcdef", "", "", ""}));
}

}  // namespace
}  // namespace tagcrawl
