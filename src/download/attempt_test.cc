/*
 * Drives the sink of a picture's GET through its stages with hand-made HTTP responses in place of
 * a server, and checks the real file, the digest and the recorded causes after them. A typical
 * test readies an attempt with nextGet, starts the answer with beginBody, feeds pieces to
 * writeBody, then ends with endBody or keepOrDrop and looks at what the following nextGet asks
 * for. That order matters, as nextGet wipes what the last GET recorded while the file and its kept
 * bytes last. An Attempt does not close its own file, so tests that leave one open end with
 * removeFile.
 */
#include "download/attempt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "download/file_registry.h"
#include "testing/files.h"

namespace tagcrawl {
namespace {

// An Attempt holds pointers to its MD5 and its name, not copies, so the strings have to outlive
// it; at namespace scope these two do.
const std::string kNone;
const std::string kName = "p.jpg";

http::Response answer(long status, std::string contentRange = "", std::string etag = "") {
  http::Response r;
  r.status = status;
  r.contentRange = std::move(contentRange);
  r.etag = std::move(etag);
  return r;
}

// The bytes of the attempt's file, named or not.
std::string held(const Attempt& a) {
  // An unnamed file has no path to open, so it is read through its descriptor's entry in /proc,
  // which needs `fd` still open. Opening that entry gives a new file offset, so looking at the
  // file does not move the place of the attempt's next write.
  return readFile(a.tempPath.empty() ? "/proc/self/fd/" + std::to_string(a.fd) : a.tempPath);
}

http::Response sized(long status, long long contentLength) {
  http::Response r;
  r.status = status;
  r.contentLength = contentLength;
  return r;
}

// The helper stores the address of `md5`, so a caller must pass a string that outlives the
// attempt, never a temporary. It returns void because ASSERT macros need that, and a failed one
// leaves only the helper: the calling test goes on.
class AttemptTest : public TempDirTest {
 protected:
  // An attempt whose first GET was answered with `first` (a 200) and cut after "abc".
  void cutAfterABC(Attempt& a, const std::string& md5, const http::Response& first) {
    a.md5 = &md5;
    a.name = &kName;
    // With nothing kept there is no Range to ask for, so the first GET has no extra headers.
    EXPECT_TRUE(nextGet(a).empty());
    ASSERT_TRUE(beginBody(a, dir_, first)) << a.get.fileError;
    ASSERT_TRUE(writeBody(a, "abc"));
    // endBody is left out, as for a transfer that failed. The attempt holds 0 + 3 bytes here:
    // `kept` becomes 3 when they are worth going on from, else the file is emptied and `kept` is
    // 0.
    ASSERT_TRUE(keepOrDrop(a));
  }
};

TEST_F(AttemptTest, APictureGoesToItsFileAndDigest) {
  static const struct {
    std::string md5;   // asked for; "" for none
    std::string file;  // the file's name; "" for an unnamed file
  } cases[] = {
      {.md5 = "", .file = ""},
      {.md5 = "900150983cd24fb0d6963f7d28e17f72", .file = ".p.jpg.part"},
  };
  for (const auto& c : cases) {
    Attempt a;
    a.md5 = &c.md5;
    a.name = &kName;
    // No nextGet is needed before a first GET: a new attempt's `get` is not ranged, so a 200 goes
    // straight to creating the file.
    ASSERT_TRUE(beginBody(a, dir_, answer(200))) << a.get.fileError;
    ASSERT_GE(a.fd, 0);
    if (c.file.empty()) {
      // An unnamed file has no directory entry, so the directory looks empty while the file is
      // open. This needs a file system that has unnamed files; on another, createFile falls back
      // to a temporary name and both checks fail.
      EXPECT_EQ(a.tempPath, "");
      EXPECT_TRUE(std::filesystem::is_empty(dir_));
    } else {
      EXPECT_EQ(a.tempPath, dir_ + "/" + c.file);
    }
    EXPECT_TRUE(writeBody(a, "a"));
    EXPECT_TRUE(writeBody(a, "bc"));
    EXPECT_EQ(a.get.bodyBytes, 3u);
    EXPECT_EQ(held(a), "abc");
    // Without an MD5 the digest is never started, so there is nothing to compare.
    if (!c.md5.empty()) {
      EXPECT_EQ(a.digest.hex(), c.md5);
    }
    EXPECT_EQ(a.get.fileError, "");
    removeFile(a.fd, a.tempPath);
    EXPECT_TRUE(std::filesystem::is_empty(dir_));
  }
}

TEST_F(AttemptTest, ANameTooLongForItsPartialFileGetsATemporaryOne) {
  const std::string md5 = "900150983cd24fb0d6963f7d28e17f72";
  // The name itself fits the usual limit of 255 bytes, but ".NAME.part" adds 6 to its 251 and
  // makes 257. Opening the partial file then fails, and createFile goes on to a temporary file
  // instead of failing the GET.
  const std::string name(251, 'n');
  Attempt a;
  a.md5 = &md5;
  a.name = &name;
  ASSERT_TRUE(beginBody(a, dir_, answer(200))) << a.get.fileError;
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // rest of the temporary name free.
  EXPECT_EQ(a.tempPath.rfind(dir_ + "/.tagcrawl-", 0), 0u) << a.tempPath;
  removeFile(a.fd, a.tempPath);
}

TEST_F(AttemptTest, ARefusalsBodyIsDroppedUpToItsBound) {
  Attempt a;
  a.md5 = &kNone;
  a.name = &kName;
  // A 404 is no failure of the sink: beginBody returns true before it creates a file, and
  // `storing` stays false, so writeBody counts the body and drops it.
  ASSERT_TRUE(beginBody(a, dir_, answer(404)));
  EXPECT_EQ(a.get.status, 404);
  EXPECT_EQ(a.fd, -1);  // no file for a refusal
  // Two halves of 524288 bytes add up to exactly the bound of 1048576, which is still accepted;
  // the single byte after them is what ends the transfer.
  const std::string piece(kMaxRefusalBytes / 2, 'x');
  EXPECT_TRUE(writeBody(a, piece));
  EXPECT_TRUE(writeBody(a, piece));
  EXPECT_FALSE(writeBody(a, "x"));  // one byte past the bound
  EXPECT_EQ(a.get.bodyBytes, 0u);
  EXPECT_EQ(a.get.fileError, "");
}

TEST(BodyBoundTest, ABodyMayBeAsLongAsTheListingSaysOrTwoGiB) {
  // Sizes at the edges of both integer types check that the comparison is unsigned. As a signed
  // number UINT64_MAX would be -1 and pass any bound. The listing's size replaces the 2 GiB
  // default rather than being capped by it.
  static const struct {
    uint64_t bytes;
    std::optional<int64_t> fileSize;
    const char* cause;
  } cases[] = {
      {.bytes = 0, .fileSize = 100, .cause = ""},
      {.bytes = 100, .fileSize = 100, .cause = ""},
      {.bytes = 101, .fileSize = 100, .cause = "body longer than the 100 bytes the listing gives"},
      {.bytes = uint64_t{1} << 40,
       .fileSize = 100,
       .cause = "body longer than the 100 bytes the listing gives"},
      {.bytes = kMaxPictureBytes + 1,
       .fileSize = INT64_MAX,
       .cause = ""},  // the listing's size stands, however large
      {.bytes = UINT64_MAX,
       .fileSize = INT64_MAX,
       .cause = "body longer than the 9223372036854775807 bytes the listing gives"},
      {.bytes = kMaxPictureBytes, .fileSize = std::nullopt, .cause = ""},
      {.bytes = kMaxPictureBytes + 1, .fileSize = std::nullopt, .cause = "body longer than 2 GiB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bodyBeyondBound(c.bytes, c.fileSize), c.cause)
        << c.bytes << " bytes, size " << (c.fileSize ? std::to_string(*c.fileSize) : "none");
  }
}

// Past its bound a body fails the attempt: before any file is made when the Content-Length
// says so, or at the piece that goes beyond it, which is not written.
TEST_F(AttemptTest, ABodyBeyondItsBoundFailsTheAttempt) {
  const std::string none;
  const std::string cause = "body longer than the 3 bytes the listing gives";
  {
    Attempt a;
    // The name can stay null in these attempts: createFile reads it only for a picture with an
    // MD5.
    a.md5 = &none;
    a.fileSize = 3;
    // The Content-Length alone decides: 0 + 4 is more than 3, so the answer is turned down before
    // createFile runs and `fd` stays -1.
    EXPECT_FALSE(beginBody(a, dir_, sized(200, 4)));
    EXPECT_EQ(a.get.tooLong, cause);
    EXPECT_EQ(a.fd, -1);
    EXPECT_EQ(a.get.fileError, "");
  }
  {
    Attempt a;
    a.md5 = &none;
    a.fileSize = 3;
    ASSERT_TRUE(beginBody(a, dir_, sized(200, 3)));
    EXPECT_TRUE(writeBody(a, "ab"));
    // The piece is judged as a whole: 2 + 2 = 4 is beyond 3, so not even the "c" that would still
    // fit is written.
    EXPECT_FALSE(writeBody(a, "cd"));
    EXPECT_EQ(a.get.tooLong, cause);
    EXPECT_EQ(a.get.fileError, "");
    EXPECT_EQ(held(a), "ab");
    removeFile(a.fd, a.tempPath);
  }
  {
    // Refusals keep their own bound; an unknown length waits for the bytes.
    Attempt a;
    a.md5 = &none;
    a.fileSize = 3;
    // The listing's size bounds only a body that goes to the file. A 404 announcing 10 bytes
    // passes, and its body counts towards kMaxRefusalBytes alone.
    ASSERT_TRUE(beginBody(a, dir_, sized(404, 10)));
    EXPECT_TRUE(writeBody(a, "0123456789"));
    Attempt b;
    b.md5 = &none;
    ASSERT_TRUE(beginBody(b, dir_, sized(200, -1)));
    EXPECT_EQ(b.get.tooLong, "");
    removeFile(b.fd, b.tempPath);
  }
}

TEST_F(AttemptTest, AFileThatCannotBeCreatedSaysWhy) {
  Attempt a;
  a.md5 = &kNone;
  a.name = &kName;
  const std::string missing = dir_ + "/missing";
  EXPECT_FALSE(beginBody(a, missing, answer(200)));
  // The message names the directory because an unnamed file has no path of its own. The error is
  // not EOPNOTSUPP, so no temporary file is tried either.
  EXPECT_EQ(a.get.fileError, "open " + missing + ": No such file or directory");
}

// A cut body that can go on: what the next GET asks for and what each answer leaves.
TEST_F(AttemptTest, TheNextGetGoesOnFromACutBody) {
  const std::string md5abcdef = "e80b5017098950fc58aad83c8c14978e";
  static const struct {
    const char* label;
    http::Response next;
    bool begins;          // beginBody's verdict
    const char* written;  // the next answer's body
    const char* file;     // what the file holds then
    bool digestChecked;   // the digest of the file is md5abcdef
    const char* rangeError;
  } cases[] = {
      {.label = "the rest",
       .next = answer(206, "bytes 3-5/6"),
       .begins = true,
       .written = "def",
       .file = "abcdef",
       .digestChecked = true,
       .rangeError = ""},
      {.label = "range ignored: the whole again",
       .next = answer(200),
       .begins = true,
       .written = "abcdef",
       .file = "abcdef",
       .digestChecked = true,
       .rangeError = ""},
      {.label = "from the wrong byte",
       .next = answer(206, "bytes 0-5/6"),
       .begins = false,
       .written = "",
       .file = "",
       .digestChecked = false,
       .rangeError = "206 from byte 0, asked from 3"},
      {.label = "not satisfiable",
       .next = answer(416, "bytes */6"),
       .begins = true,
       .written = "",
       .file = "",
       .digestChecked = false,
       .rangeError = ""},
  };
  for (const auto& c : cases) {
    Attempt a;
    // The strong ETag becomes the validator, which the next GET sends back as If-Range, so that a
    // server whose picture has changed answers with the whole of it.
    cutAfterABC(a, md5abcdef, answer(200, "", "\"v1\""));
    EXPECT_EQ(a.kept, 3u) << c.label;
    EXPECT_EQ(nextGet(a), (std::vector<std::string>{"Range: bytes=3-", "If-Range: \"v1\""}))
        << c.label;
    // "bytes 3-5/6" starts at `kept`, so the file goes on with 5 - 3 + 1 = 3 bytes to come. A 200
    // empties the file and begins the digest again. A range from byte 0 drops the kept bytes and
    // stops the transfer, while a 416 drops them and lets its body be read and discarded.
    EXPECT_EQ(beginBody(a, dir_, c.next), c.begins) << c.label;
    EXPECT_EQ(a.get.rangeError, c.rangeError) << c.label;
    if (*c.written) {
      EXPECT_TRUE(writeBody(a, c.written)) << c.label;
    }
    EXPECT_EQ(held(a), c.file) << c.label;
    if (c.digestChecked) {
      EXPECT_EQ(a.digest.hex(), md5abcdef) << c.label;
    }
    // Both answers that write nothing have dropped the kept bytes, so `kept` is 0 and the next GET
    // has no Range.
    if (!*c.written) {
      EXPECT_TRUE(nextGet(a).empty()) << c.label;  // from zero again
    }
    removeFile(a.fd, a.tempPath);
  }
}

TEST_F(AttemptTest, ACutBodyIsKeptOnlyWhenItCanGoOn) {
  static const struct {
    const char* label;
    const char* md5;
    http::Response first;
    bool kept;
  } cases[] = {
      {.label = "strong ETag", .md5 = "", .first = answer(200, "", "\"v1\""), .kept = true},
      {.label = "weak ETag only", .md5 = "", .first = answer(200, "", "W/\"v1\""), .kept = false},
      {.label = "MD5 only",
       .md5 = "e80b5017098950fc58aad83c8c14978e",
       .first = answer(200),
       .kept = true},
      {.label = "neither", .md5 = "", .first = answer(200), .kept = false},
  };
  for (const auto& c : cases) {
    Attempt a;
    // The attempt points at this string, so the case's characters are copied into one that lasts
    // as long as the loop body.
    const std::string md5 = c.md5;
    cutAfterABC(a, md5, c.first);
    EXPECT_EQ(a.kept, c.kept ? 3u : 0u) << c.label;
    // Dropping empties the file but leaves it open, so it can still be read as "" and still has to
    // be removed.
    EXPECT_EQ(held(a), c.kept ? "abc" : "") << c.label;
    EXPECT_EQ(nextGet(a).empty(), !c.kept) << c.label;
    removeFile(a.fd, a.tempPath);
  }
  // The strong ETag would be enough to keep these bytes, but the content coding leaves `plain`
  // false and they are dropped: a Range counts bytes of the coded form, which the stored bytes
  // need not match.
  Attempt coded;
  http::Response gzip = answer(200, "", "\"v1\"");
  gzip.contentEncoding = "gzip";
  cutAfterABC(coded, kNone, gzip);
  EXPECT_EQ(coded.kept, 0u);
  removeFile(coded.fd, coded.tempPath);
}

// The bytes kept from a cut count towards the picture's bound when the rest comes.
TEST_F(AttemptTest, TheBoundCountsTheKeptBytes) {
  const std::string cause = "body longer than the 5 bytes the listing gives";
  Attempt a;
  a.fileSize = 5;
  cutAfterABC(a, kNone, answer(200, "", "\"v1\""));
  nextGet(a);
  http::Response rest = answer(206, "bytes 3-5/6");
  rest.contentLength = 3;
  // The 3 kept bytes and the 3 announced make 6, beyond 5. The refusal leaves the file and `kept`
  // as they were, which lets the same attempt be tried again below.
  EXPECT_FALSE(beginBody(a, dir_, rest));
  EXPECT_EQ(a.get.tooLong, cause);
  // Cleared by hand because nextGet, which would do it, is not called between the two answers.
  a.get.tooLong.clear();
  rest.contentLength = -1;
  ASSERT_TRUE(beginBody(a, dir_, rest));
  EXPECT_TRUE(writeBody(a, "de"));
  // The sixth byte still fits the Content-Range, 2 + 1 = 3, so it is the picture's bound that
  // stops it: 3 + 2 + 1 = 6 against 5.
  EXPECT_FALSE(writeBody(a, "f"));
  EXPECT_EQ(a.get.tooLong, cause);
  EXPECT_EQ(held(a), "abcde");
  removeFile(a.fd, a.tempPath);
}

// What an earlier run left in the partial file is taken into the digest when the rest comes.
TEST_F(AttemptTest, APartialFileOfAnEarlierRunGoesOn) {
  const std::string md5abcdef = "e80b5017098950fc58aad83c8c14978e";
  std::ofstream(dir_ + "/.p.jpg.part") << "abc";
  Attempt a;
  a.md5 = &md5abcdef;
  a.name = &kName;
  a.fd = openPartialFile(dir_, kName, false, &a.tempPath);
  ASSERT_GE(a.fd, 0);
  // These fields are set by hand as the page does after opening a leftover. `digested` stays
  // false, which tells goOn that the digest has not seen these bytes.
  a.kept = 3;
  a.plain = true;
  // No validator is known for an earlier run's bytes, so the Range goes without an If-Range, and
  // the MD5 has to tell whether the two parts belong together.
  EXPECT_EQ(nextGet(a), std::vector<std::string>{"Range: bytes=3-"});
  // Before the body goes on, goOn reads "abc" back from the file into a new digest; without that
  // the digest would cover "def" alone.
  ASSERT_TRUE(beginBody(a, dir_, answer(206, "bytes 3-5/6"))) << a.get.fileError;
  ASSERT_TRUE(writeBody(a, "def"));
  EXPECT_EQ(held(a), "abcdef");
  EXPECT_EQ(a.digest.hex(), md5abcdef);
  removeFile(a.fd, a.tempPath);
}

TEST(BodyLengthTest, ABodyThatCameToItsEndHasItsLengthOrTheListings) {
  // The Content-Length is compared first and must match exactly, so it gives the cause when both
  // lengths disagree with the body. The listing's size only catches a body that is too short,
  // since a longer one is already stopped by its bound.
  static const struct {
    uint64_t received;
    long long contentLength;
    std::optional<int64_t> fileSize;
    const char* cause;
  } cases[] = {
      {.received = 6, .contentLength = 6, .fileSize = 6, .cause = ""},
      {.received = 3,
       .contentLength = 6,
       .fileSize = std::nullopt,
       .cause = "body of 3 bytes, the Content-Length gives 6"},
      {.received = 0,
       .contentLength = 6,
       .fileSize = 6,
       .cause = "body of 0 bytes, the Content-Length gives 6"},
      {.received = 7,
       .contentLength = 6,
       .fileSize = std::nullopt,
       .cause = "body of 7 bytes, the Content-Length gives 6"},
      // A Content-Length short of the listing's size does not make the body whole.
      {.received = 3,
       .contentLength = 3,
       .fileSize = 6,
       .cause = "body of 3 bytes, the listing gives 6"},
      {.received = 3,
       .contentLength = -1,
       .fileSize = 6,
       .cause = "body of 3 bytes, the listing gives 6"},
      {.received = 6, .contentLength = -1, .fileSize = 6, .cause = ""},
      {.received = uint64_t{1} << 40,
       .contentLength = -1,
       .fileSize = INT64_MAX,
       .cause = "body of 1099511627776 bytes, the listing gives 9223372036854775807"},
      // Nothing to count it against.
      {.received = 3, .contentLength = -1, .fileSize = std::nullopt, .cause = ""},
      {.received = 0, .contentLength = -1, .fileSize = std::nullopt, .cause = ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bodyLengthMisfit(c.received, c.contentLength, c.fileSize), c.cause)
        << c.received << " bytes, Content-Length " << c.contentLength << ", size "
        << (c.fileSize ? std::to_string(*c.fileSize) : "none");
  }
}

// A 200 whose transfer came to its end short of its length counts as cut: its bytes are kept
// when they can be gone on from, and the next GET asks for the rest.
TEST_F(AttemptTest, ABodyShortOfItsLengthIsCut) {
  static const struct {
    const char* label;
    long long contentLength;
    std::optional<int64_t> fileSize;
    const char* cutShort;
  } cases[] = {
      {.label = "its Content-Length",
       .contentLength = 6,
       .fileSize = std::nullopt,
       .cutShort = "body of 3 bytes, the Content-Length gives 6"},
      {.label = "the listing's size without a Content-Length",
       .contentLength = -1,
       .fileSize = 6,
       .cutShort = "body of 3 bytes, the listing gives 6"},
      {.label = "nothing to count it against",
       .contentLength = -1,
       .fileSize = std::nullopt,
       .cutShort = ""},
  };
  for (const auto& c : cases) {
    http::Response first = answer(200, "", "\"v1\"");
    first.contentLength = c.contentLength;
    Attempt a;
    a.md5 = &kNone;
    a.name = &kName;
    a.fileSize = c.fileSize;
    nextGet(a);
    ASSERT_TRUE(beginBody(a, dir_, first)) << c.label;
    ASSERT_TRUE(writeBody(a, "abc")) << c.label;
    endBody(a);
    EXPECT_EQ(a.get.cutShort, c.cutShort) << c.label;
    // With no length to compare, endBody finds nothing wrong and the body is not treated as cut,
    // so there is no next GET to check.
    if (*c.cutShort) {
      ASSERT_TRUE(keepOrDrop(a)) << c.label;
      EXPECT_EQ(nextGet(a), (std::vector<std::string>{"Range: bytes=3-", "If-Range: \"v1\""}))
          << c.label;
      // The nextGet above made `get` afresh, so the cause of the last cut does not carry over to
      // the new answer.
      EXPECT_EQ(a.get.cutShort, "") << c.label;
    }
    removeFile(a.fd, a.tempPath);
  }
}

// A 206 that went on must bring exactly what its Content-Range gives: more is refused at the
// piece that goes beyond, fewer is told once the answer is complete.
TEST_F(AttemptTest, ARangedBodyMustFitItsContentRange) {
  static const struct {
    const char* label;
    std::vector<std::string> pieces;
    bool written;  // writeBody took every piece
    const char* rangeError;
  } cases[] = {
      {.label = "exactly the rest", .pieces = {"d", "ef"}, .written = true, .rangeError = ""},
      {.label = "longer",
       .pieces = {"de", "fg"},
       .written = false,
       .rangeError = "206 body longer than bytes 3-5"},
      {.label = "shorter",
       .pieces = {"de"},
       .written = true,
       .rangeError = "206 body of 2 bytes for bytes 3-5"},
  };
  for (const auto& c : cases) {
    Attempt a;
    cutAfterABC(a, kNone, answer(200, "", "\"v1\""));
    nextGet(a);
    // The "*" leaves the whole length untold, but the range itself still gives 3 bytes to come,
    // and the body is held to those.
    ASSERT_TRUE(beginBody(a, dir_, answer(206, "bytes 3-5/*", "\"v1\""))) << c.label;
    bool written = true;
    // Stops at the first refused piece, as a transfer would. In the longer case "de" makes 2 of 3
    // bytes, then "fg" would make 4 and is refused whole.
    for (const std::string& piece : c.pieces) written = written && writeBody(a, piece);
    EXPECT_EQ(written, c.written) << c.label;
    // endBody is for answers that came whole. After a refused piece it would judge the 2 bytes
    // written and replace the cause that writeBody left.
    if (written) endBody(a);
    EXPECT_EQ(a.get.rangeError, c.rangeError) << c.label;
    removeFile(a.fd, a.tempPath);
  }
  Attempt other;
  cutAfterABC(other, kNone, answer(200, "", "\"v1\""));
  nextGet(other);
  // The range fits, but its ETag shows other content than the kept bytes came from; joining them
  // would mix two versions of the picture in one file.
  EXPECT_FALSE(beginBody(other, dir_, answer(206, "bytes 3-5/6", "\"v2\"")));
  EXPECT_EQ(other.get.rangeError, "206 of ETag \"v2\", asked for \"v1\"");
  EXPECT_EQ(held(other), "");  // the kept bytes are dropped
  EXPECT_TRUE(nextGet(other).empty());
  removeFile(other.fd, other.tempPath);
}

// A waiting picture's file is closed and opened again for the next GET, which goes on from
// the kept bytes only when nothing touched the file meanwhile.
TEST_F(AttemptTest, AWaitingPicturesFileIsClosedAndOpenedAgain) {
  const std::string md5abcdef = "e80b5017098950fc58aad83c8c14978e";
  static const struct {
    const char* label;
    const char* meanwhile;  // "", "written" or "removed"
    bool goesOn;
  } cases[] = {
      {.label = "untouched", .meanwhile = "", .goesOn = true},
      {.label = "written by another", .meanwhile = "written", .goesOn = false},
      {.label = "removed by another", .meanwhile = "removed", .goesOn = false},
  };
  for (const auto& c : cases) {
    Attempt a;
    // There is no ETag here, so the MD5 alone makes the bytes worth keeping.
    cutAfterABC(a, md5abcdef, answer(200));
    setAsideWhileWaiting(a, dir_);
    EXPECT_EQ(a.fd, -1) << c.label;
    const std::string path = a.tempPath;
    // Opening the stream truncates the file, and "wxyz" makes it 4 bytes instead of 3, so the
    // change shows even when it falls within the same clock tick.
    if (std::string(c.meanwhile) == "written") std::ofstream(path) << "wxyz";
    if (std::string(c.meanwhile) == "removed") ::unlink(path.c_str());
    // Losing the kept bytes is no failure: reopenSetAside returns true and the picture starts
    // over. After a removal `fd` is still -1, and beginBody creates the file again.
    ASSERT_TRUE(reopenSetAside(a)) << c.label << ": " << a.get.fileError;
    EXPECT_EQ(nextGet(a).empty(), !c.goesOn) << c.label;
    ASSERT_TRUE(beginBody(a, dir_, c.goesOn ? answer(206, "bytes 3-5/6") : answer(200))) << c.label;
    ASSERT_TRUE(writeBody(a, c.goesOn ? "def" : "abcdef")) << c.label;
    // In the untouched case this also shows that the kept bytes are hashed again from disk, since
    // reopening clears `digested`.
    EXPECT_EQ(a.digest.hex(), md5abcdef) << c.label;
    EXPECT_EQ(held(a), "abcdef") << c.label;
    removeFile(a.fd, a.tempPath);
  }
  // An unnamed file takes a temporary name to be closed, and goes on from there.
  Attempt a;
  cutAfterABC(a, kNone, answer(200, "", "\"v1\""));
  EXPECT_EQ(a.tempPath, "");
  // Closing an unnamed file would lose it, so it is first given a name in the same directory; the
  // attempt keeps that name from then on.
  setAsideWhileWaiting(a, dir_);
  EXPECT_EQ(a.fd, -1);
  EXPECT_EQ(a.tempPath.rfind(dir_ + "/.tagcrawl-", 0), 0u) << a.tempPath;
  EXPECT_EQ(readFile(a.tempPath), "abc");
  ASSERT_TRUE(reopenSetAside(a)) << a.get.fileError;
  EXPECT_FALSE(nextGet(a).empty());
  ASSERT_TRUE(beginBody(a, dir_, answer(206, "bytes 3-5/6", "\"v1\""))) << a.get.fileError;
  ASSERT_TRUE(writeBody(a, "def"));
  EXPECT_EQ(held(a), "abcdef");
  removeFile(a.fd, a.tempPath);
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

// What an earlier run left, against the length the listing gives.
TEST_F(AttemptTest, ALeftoverIsJudgedByTheListedLength) {
  const std::string md5abcdef = "e80b5017098950fc58aad83c8c14978e";
  static const struct {
    const char* label;
    const char* left;
    bool whole;
    uint64_t kept;  // after the check
  } cases[] = {
      {.label = "fewer bytes: gone on from", .left = "abc", .whole = false, .kept = 3},
      {.label = "the whole picture", .left = "abcdef", .whole = true, .kept = 6},
      {.label = "as many bytes of another MD5", .left = "abcdeX", .whole = false, .kept = 0},
      {.label = "more bytes", .left = "abcdefg", .whole = false, .kept = 0},
  };
  for (const auto& c : cases) {
    std::ofstream(dir_ + "/.p.jpg.part") << c.left;
    Attempt a;
    a.md5 = &md5abcdef;
    a.name = &kName;
    a.fileSize = 6;
    a.fd = openPartialFile(dir_, kName, false, &a.tempPath);
    ASSERT_GE(a.fd, 0) << c.label;
    // The leftover's length is what checkLeftover compares with the listed 6 bytes. It hashes the
    // file only when the two are equal: 3 bytes are kept and 7 dropped without reading them.
    a.kept = std::string(c.left).size();
    a.plain = true;
    // Starts as the opposite of the expected answer, so the check below fails if checkLeftover
    // does not set it.
    bool whole = !c.whole;
    // True in all four cases: a leftover that does not match is emptied, and only a file that
    // cannot be read, hashed or emptied counts as a failure.
    ASSERT_TRUE(checkLeftover(a, &whole)) << c.label << ": " << a.get.fileError;
    EXPECT_EQ(whole, c.whole) << c.label;
    EXPECT_EQ(a.kept, c.kept) << c.label;
    EXPECT_EQ(held(a), c.kept ? c.left : "") << c.label;
    removeFile(a.fd, a.tempPath);
  }
}

}  // namespace
}  // namespace tagcrawl
