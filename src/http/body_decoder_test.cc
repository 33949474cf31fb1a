/*
 * Checks BodyDecoder against bodies that zlib itself compresses here, so that the expected output
 * is known. compress() makes a stream in one of three wrappers, and feed() runs one decoder over a
 * body, cut into pieces of a chosen size, and gathers in a Fed what came out. The table tests go
 * through whole, cut, corrupt and refused bodies this way; the last test calls the decoder itself,
 * because feed()'s sink takes every piece.
 */
#include "http/body_decoder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <string_view>

#include "http/client.h"

namespace tagcrawl::http {
namespace {

enum class Wrap { kGzip, kZlib, kRaw };

// `data` compressed in one deflate stream, with a gzip or zlib wrapper or none.
std::string compress(const std::string& data, Wrap wrap) {
  // zlib reads the wrapper from this number: 16 added asks for gzip, a negative value for no
  // wrapper at all.
  int windowBits = wrap == Wrap::kGzip   ? 16 + MAX_WBITS
                   : wrap == Wrap::kZlib ? MAX_WBITS
                                         : -MAX_WBITS;
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  // deflateBound gives the worst case for this wrapper, so that the single deflate call below has
  // room to finish; total_out then cuts the string to what was written.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Bytes that compress poorly, so that the coded body is about as long as the picture.
std::string picture(size_t size) {
  std::string out(size, '\0');
  // A fixed seed gives the same bytes on every run. The unsigned product wraps at 2^32, and the
  // top byte is taken because the low bits of such a generator repeat after short periods.
  uint32_t x = 12345;
  for (char& c : out) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// When the coding is refused, only started and error are set, so ok and whole stay false and
// output stays empty.
struct Fed {
  bool started = false;
  bool ok = false;  // every feed returned true
  bool whole = false;
  std::string output;
  std::string error;
  size_t pieces = 0;  // handed to the sink
};

// Starts a decoder for `encoding` and feeds it `body` in pieces of `pieceSize` bytes (0: all
// at once).
Fed feed(const std::string& encoding, const std::string& body, size_t pieceSize) {
  Fed fed;
  BodyDecoder decoder;
  fed.started = decoder.start(encoding, &fed.error);
  if (!fed.started) return fed;
  auto sink = [&](std::string_view piece) {
    EXPECT_FALSE(piece.empty());
    ++fed.pieces;
    fed.output.append(piece);
    // The sink takes everything, so a false from decoder.feed() here means corrupt data, not a
    // refusal.
    return true;
  };
  fed.ok = true;
  // An empty body with a pieceSize of 0 makes the step 0, but the loop then runs no round, and
  // whole() is asked of a decoder that was fed nothing. substr shortens the last piece: 10 bytes
  // in steps of 4 go as 4, 4 and 2.
  size_t step = pieceSize == 0 ? body.size() : pieceSize;
  for (size_t at = 0; at < body.size() && fed.ok; at += step) {
    fed.ok = decoder.feed(std::string_view(body).substr(at, step), sink, &fed.error);
  }
  fed.whole = decoder.whole();
  return fed;
}

// Long for its table of cases, which a reader takes row by row; the steps are few.
TEST(BodyDecoderTest, TellsAWholeBodyFromACutOne) {
  const std::string text = "the same few words, over and over; the same few words, over and over";
  const std::string gzip = compress(text, Wrap::kGzip);
  const std::string zlib = compress(text, Wrap::kZlib);
  const std::string raw = compress(text, Wrap::kRaw);
  // More than three decoding buffers (200000 = 3 * 65536 + 3392), so that output has to continue
  // across both buffers and pieces of input.
  const std::string big = picture(200000);
  const std::string edge = std::string(64 * 1024, 'e');  // one decoding buffer exactly

  // A cut is not an error: ok stays true and only whole tells it. The gzip body less 4 bytes loses
  // half of its 8-byte trailer, and the zlib one less 1 byte part of its 4-byte checksum, so all
  // the text may be out and the body still counts as cut. One byte of deflate is held back and
  // gives no output. A pieceSize of gzip.size() makes the first piece end exactly with the first
  // member, where whole() would be true; the 12 bytes of a cut second member must turn it false
  // again.
  static const struct Case {
    const char* name;
    std::string encoding = "";
    std::string body = "";
    size_t pieceSize = 0;
    bool ok;
    bool whole = false;
    std::string output = "";  // for a body that is not whole, what comes out is a prefix of it
  } cases[] = {
      {.name = "gzip whole",
       .encoding = "gzip",
       .body = gzip,
       .ok = true,
       .whole = true,
       .output = text},
      {.name = "gzip in capitals",
       .encoding = "GZIP",
       .body = gzip,
       .ok = true,
       .whole = true,
       .output = text},
      {.name = "x-gzip",
       .encoding = "x-gzip",
       .body = gzip,
       .ok = true,
       .whole = true,
       .output = text},
      {.name = "gzip cut short",
       .encoding = "gzip",
       .body = gzip.substr(0, gzip.size() - 4),
       .ok = true,
       .output = text},
      {.name = "gzip cut in its header",
       .encoding = "gzip",
       .body = gzip.substr(0, 5),
       .ok = true,
       .output = text},
      {.name = "gzip of two members",
       .encoding = "gzip",
       .body = gzip + compress("and more", Wrap::kGzip),
       .ok = true,
       .whole = true,
       .output = text + "and more"},
      {.name = "gzip of two members, byte by byte",
       .encoding = "gzip",
       .body = gzip + compress("and more", Wrap::kGzip),
       .pieceSize = 1,
       .ok = true,
       .whole = true,
       .output = text + "and more"},
      {.name = "gzip of two members, split where the first ends",
       .encoding = "gzip",
       .body = gzip + compress("and more", Wrap::kGzip),
       .pieceSize = gzip.size(),
       .ok = true,
       .whole = true,
       .output = text + "and more"},
      {.name = "gzip of two members, the second cut",
       .encoding = "gzip",
       .body = gzip + compress("and more", Wrap::kGzip).substr(0, 12),
       .pieceSize = gzip.size(),
       .ok = true,
       .output = text + "and more"},
      {.name = "deflate with a zlib header",
       .encoding = "deflate",
       .body = zlib,
       .ok = true,
       .whole = true,
       .output = text},
      {.name = "deflate with a zlib header, cut",
       .encoding = "deflate",
       .body = zlib.substr(0, zlib.size() - 1),
       .ok = true,
       .output = text},
      {.name = "raw deflate",
       .encoding = "deflate",
       .body = raw,
       .ok = true,
       .whole = true,
       .output = text},
      {.name = "deflate, bytes after the end dropped",
       .encoding = "deflate",
       .body = zlib + "trailing",
       .ok = true,
       .whole = true,
       .output = text},
      {.name = "raw deflate, bytes after the end dropped",
       .encoding = "deflate",
       .body = raw + "trailing",
       .ok = true,
       .whole = true,
       .output = text},
      {.name = "raw deflate, cut",
       .encoding = "Deflate",
       .body = raw.substr(0, raw.size() / 2),
       .ok = true,
       .output = text},
      {.name = "deflate of one byte so far",
       .encoding = "deflate",
       .body = zlib.substr(0, 1),
       .ok = true,
       .output = text},
      {.name = "gzip byte by byte",
       .encoding = "gzip",
       .body = gzip,
       .pieceSize = 1,
       .ok = true,
       .whole = true,
       .output = text},
      {.name = "zlib byte by byte",
       .encoding = "deflate",
       .body = zlib,
       .pieceSize = 1,
       .ok = true,
       .whole = true,
       .output = text},
      {.name = "raw deflate byte by byte",
       .encoding = "deflate",
       .body = raw,
       .pieceSize = 1,
       .ok = true,
       .whole = true,
       .output = text},
      {.name = "a large picture in pieces",
       .encoding = "gzip",
       .body = compress(big, Wrap::kGzip),
       .pieceSize = 16384,
       .ok = true,
       .whole = true,
       .output = big},
      {.name = "on the buffer's edge",
       .encoding = "gzip",
       .body = compress(edge, Wrap::kGzip),
       .ok = true,
       .whole = true,
       .output = edge},
      {.name = "twice the buffer",
       .encoding = "deflate",
       .body = compress(edge + edge, Wrap::kRaw),
       .ok = true,
       .whole = true,
       .output = edge + edge},
      {.name = "empty coded body", .encoding = "gzip", .ok = true, .whole = true},
      {.name = "identity",
       .encoding = "identity",
       .body = "as it is \x1f\x8b",
       .ok = true,
       .whole = true,
       .output = "as it is \x1f\x8b"},
      {.name = "no coding", .body = gzip, .ok = true, .whole = true, .output = gzip},
      {.name = "identity in pieces",
       .encoding = "IDENTITY",
       .body = text,
       .pieceSize = 7,
       .ok = true,
       .whole = true,
       .output = text},
  };
  for (const Case& c : cases) {
    Fed fed = feed(c.encoding, c.body, c.pieceSize);
    EXPECT_TRUE(fed.started) << c.name << ": " << fed.error;
    EXPECT_EQ(fed.ok, c.ok) << c.name << ": " << fed.error;
    EXPECT_EQ(fed.whole, c.whole) << c.name;
    if (c.whole) {
      // The sizes are compared first and the bytes through EXPECT_TRUE, so that a mismatch in
      // 200000 bytes does not print them all.
      EXPECT_EQ(fed.output.size(), c.output.size()) << c.name;
      EXPECT_TRUE(fed.output == c.output) << c.name;
    } else {
      // How much of a cut body comes out before the input ends is left to zlib, so any prefix will
      // do, the empty one included.
      EXPECT_LE(fed.output.size(), c.output.size()) << c.name;
      EXPECT_TRUE(std::string_view(c.output).starts_with(fed.output)) << c.name;
    }
    EXPECT_EQ(fed.error, "") << c.name;
  }
  // A buffer's worth comes out as one piece, and nothing empty follows it.
  EXPECT_EQ(feed("gzip", compress(edge, Wrap::kGzip), 0).pieces, 1u);
  // These 65537 bytes make a full buffer of 65536, then a piece of one byte.
  EXPECT_EQ(feed("gzip", compress(edge + "x", Wrap::kGzip), 0).pieces, 2u);
}

// Long for its table of cases, which a reader takes row by row; the steps are few.
TEST(BodyDecoderTest, RefusesCorruptDataAndCodingsNotOffered) {
  std::string zlib =
      compress("some text that is long enough to corrupt in its middle", Wrap::kZlib);
  // Bytes 0 and 1, the zlib header, stay as they are, so the stream is still opened as
  // zlib-wrapped and fails only at its first block.
  std::string corrupt = zlib;
  corrupt[2] = '\xff';  // a reserved block type
  std::string badHeader = compress("text", Wrap::kGzip);
  // Bytes 0 and 1 mark the stream as gzip and stay, so that the method byte, 8 for deflate, is
  // what zlib objects to.
  badHeader[2] = 9;  // not the deflate method

  // A case that leaves started out is refused by start(), which quotes the coding in lower case
  // and never sees the body; a list of codings is one unknown name to it. The other errors join
  // the decoder's prefix to zlib's own message, so they depend on zlib's wording.
  static const struct Case {
    const char* name;
    std::string encoding;
    std::string body;
    bool started = false;
    std::string error;
  } cases[] = {
      {.name = "corrupt deflate",
       .encoding = "deflate",
       .body = corrupt,
       .started = true,
       .error = "decoding the body: invalid block type"},
      {.name = "corrupt gzip header",
       .encoding = "gzip",
       .body = badHeader,
       .started = true,
       .error = "decoding the body: unknown compression method"},
      {.name = "not gzip at all",
       .encoding = "gzip",
       .body = "plain text",
       .started = true,
       .error = "decoding the body: incorrect header check"},
      // What follows a gzip member in the same piece is read as the next member.
      {.name = "gzip, then bytes that are no member",
       .encoding = "gzip",
       .body = compress("text", Wrap::kGzip) + "trailing",
       .started = true,
       .error = "decoding the body: incorrect header check"},
      {.name = "br",
       .encoding = "br",
       .body = zlib,
       .error = "unsupported Content-Encoding \"br\""},
      {.name = "compress",
       .encoding = "Compress",
       .body = zlib,
       .error = "unsupported Content-Encoding \"compress\""},
      {.name = "a list of codings",
       .encoding = "gzip, deflate",
       .body = zlib,
       .error = "unsupported Content-Encoding \"gzip, deflate\""},
  };
  for (const Case& c : cases) {
    Fed fed = feed(c.encoding, c.body, 0);
    EXPECT_EQ(fed.started, c.started) << c.name;
    EXPECT_FALSE(fed.ok) << c.name;
    EXPECT_EQ(fed.error, c.error) << c.name;
  }
  // The same when the bytes after a member come in a later piece.
  const std::string member = compress("text", Wrap::kGzip);
  // The first piece ends the member and is accepted; the second makes the decoder reset zlib,
  // which then finds "trailing" where a gzip header must stand.
  Fed later = feed("gzip", member + "trailing", member.size());
  EXPECT_FALSE(later.ok);
  EXPECT_EQ(later.error, "decoding the body: incorrect header check");
}

// The client, the decoder and the resumption of a cut picture read "no coding" the same way.
TEST(BodyDecoderTest, NoContentCodingIsAnEmptyOrIdentityValue) {
  static const struct {
    const char* encoding;
    bool none = false;
  } cases[] = {
      {.encoding = "", .none = true},
      {.encoding = " \t", .none = true},
      {.encoding = "identity", .none = true},
      {.encoding = "Identity", .none = true},
      {.encoding = " IDENTITY\t", .none = true},
      {.encoding = "gzip"},
      {.encoding = " gzip "},
      {.encoding = "x-identity"},
      {.encoding = "identity, gzip"},
  };
  // The body ends with the two bytes a gzip stream begins with, which must pass through unchanged:
  // the decoder goes by the encoding it is given, not by the content.
  const std::string body = "as it is \x1f\x8b";
  for (const auto& c : cases) {
    EXPECT_EQ(noContentCoding(c.encoding), c.none) << '"' << c.encoding << '"';
    if (!c.none) continue;
    Fed fed = feed(c.encoding, body, 0);
    EXPECT_TRUE(fed.ok) << '"' << c.encoding << '"';
    EXPECT_EQ(fed.output, body) << '"' << c.encoding << '"';
  }
  // A coding is read with the same spaces and tabs aside.
  EXPECT_EQ(feed(" gzip\t", compress("text", Wrap::kGzip), 0).output, "text");
}

TEST(BodyDecoderTest, ASinkThatRefusesStopsTheBodyWithoutAnError) {
  // The two codings leave feed() by different ways: gzip through the loop in inflatePending(),
  // identity by returning the sink's answer directly.
  for (const char* encoding : {"gzip", "identity"}) {
    BodyDecoder decoder;
    std::string error;
    ASSERT_TRUE(decoder.start(encoding, &error));
    std::string body = std::string(encoding) == "gzip" ? compress("text", Wrap::kGzip) : "text";
    EXPECT_FALSE(decoder.feed(
        body, [](std::string_view) { return false; }, &error))
        << encoding;
    // The empty error is how a caller tells its own refusal from corrupt data, for which a cause
    // is set.
    EXPECT_EQ(error, "") << encoding;
  }
}

}  // namespace
}  // namespace tagcrawl::http
