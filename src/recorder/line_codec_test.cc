/*
 * Checks the line encoding from both ends: byte by byte against the gzip layout, by round trips,
 * and by giving the decoder broken lines. Two helpers turn a document into a line and a line back
 * into gzip bytes, so that a test can join, cut or patch members and encode the result again. The
 * LineDecoder tests put several lines through one object, where bytes or stream state left over
 * from an earlier line would show up as a wrong document or a wrong error.
 */
#include "recorder/line_codec.h"

#include <absl/strings/escaping.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace kavex::recorder {
namespace {

// A failed decoding is recorded by EXPECT_TRUE but does not stop the caller, which goes on with
// whatever `out` holds.
std::string Gunbase64(const std::string& line) {
  std::string out;
  EXPECT_TRUE(absl::Base64Unescape(line, &out));
  return out;
}

// ASSERT_TRUE cannot be used in a function that returns a value, so a failure is recorded and an
// empty string takes the place of the line.
std::string Encoded(const std::string& document) {
  auto line = compressLine(document);
  EXPECT_TRUE(line.ok()) << line.error().Message();
  return line.ok() ? *line : std::string();
}

TEST(CompressLine, OneGzipMemberWithAnEmptySyncBlockBeforeTheFinalBlock) {
  const std::string doc = R"({"game_snapshot":{"turn":12},"goal":{"side":"AWAY"}})";
  const std::string line = Encoded(doc);
  ASSERT_EQ(line.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
  // Padded Base64 writes 4 characters for 3 bytes and fills up the last group, so the length is a
  // multiple of 4.
  ASSERT_EQ(line.size() % 4, 0u);

  const std::string gz = Gunbase64(line);
  // 10 bytes of header, 6 of the two empty blocks (4 + 2) and 8 of trailer. The check also keeps
  // the index n - 14 below from wrapping around.
  ASSERT_GT(gz.size(), 10u + 6u + 8u);
  // The cast matters where char is signed: 0x8b would otherwise compare as -117.
  auto byte = [&](size_t i) { return static_cast<unsigned char>(gz[i]); };
  EXPECT_EQ(byte(0), 0x1f);                             // ID1
  EXPECT_EQ(byte(1), 0x8b);                             // ID2
  EXPECT_EQ(byte(2), 8);                                // CM deflate
  EXPECT_EQ(byte(3), 0);                                // FLG: no name, no comment, no extra, no header CRC
  EXPECT_EQ(byte(4) | byte(5) | byte(6) | byte(7), 0);  // MTIME 0
  EXPECT_EQ(byte(8), 0);                                // XFL of the default level

  const size_t n = gz.size();
  // The sync flush: an empty stored block 00 00 ff ff, then the final empty
  // fixed block 03 00, then CRC-32 and ISIZE.
  EXPECT_EQ(gz.substr(n - 14, 4), std::string("\x00\x00\xff\xff", 4));
  EXPECT_EQ(gz.substr(n - 10, 2), std::string("\x03\x00", 2));
  const uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(doc.data()), doc.size());
  uint32_t stored_crc = 0, stored_size = 0;
  // Both trailer fields are little-endian, so the loop starts at the highest byte. The 52 bytes of
  // `doc` are stored as 34 00 00 00, read here as 00, 00, 00, 34.
  for (int i = 3; i >= 0; i--) {
    stored_crc = (stored_crc << 8) | byte(n - 8 + i);
    stored_size = (stored_size << 8) | byte(n - 4 + i);
  }
  EXPECT_EQ(stored_crc, crc);
  EXPECT_EQ(stored_size, doc.size());
}

TEST(CompressLine, RoundTrips) {
  std::string big;
  // Gives "0,919,838,..." and repeats after 1000 numbers: about 78 kB that compress well and stay
  // below kMaxDocumentSize.
  for (int i = 0; i < 20000; i++) big += std::to_string(i * 7919 % 1000) + ",";
  // The length 4 is needed because the literal starts with a zero byte, where a plain C string
  // would end.
  for (const std::string& doc : {std::string(), std::string("{}"), std::string("\x00\xff\n\r", 4), big}) {
    auto back = decompress(Encoded(doc));
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(*back, doc);
  }
}

// Each thread keeps its own compressor: lines made at the same time on
// several threads are all whole and independent.
TEST(CompressLine, ThreadsDoNotShareAStream) {
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([t, &good] {
      for (int i = 0; i < 50; i++) {
        // The letter differs by thread and the length by step, so bytes mixed in from another
        // thread's stream would make the comparison fail.
        const std::string doc = std::string(100 + i * t, static_cast<char>('a' + t)) + std::to_string(i);
        auto line = compressLine(doc);
        // A failure is just not counted; it shows as a total below 4 * 50 = 200.
        if (!line.ok()) continue;
        auto back = decompress(*line);
        if (back.ok() && *back == doc) good++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 200);
}

TEST(Decompress, AcceptsConcatenatedMembers) {
  // The members are joined as bytes, not as Base64 text, because padding at the end of the first
  // text would land in the middle of the line.
  const std::string both = Gunbase64(Encoded("first,")) + Gunbase64(Encoded("second"));
  auto back = decompress(absl::Base64Escape(both));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, "first,second");
}

TEST(Decompress, ReportsEachKindOfCorruption) {
  const std::string gz = Gunbase64(Encoded(R"({"game_snapshot":{"turn":1}})"));
  std::string bad_crc = gz;
  // The CRC-32 takes the bytes n - 8 to n - 5, so this changes its third byte and leaves the
  // compressed data intact.
  bad_crc[gz.size() - 6] ^= 0x55;
  // The cuts are chosen by layout: 6 bytes are less than the 10-byte header, while dropping 9 from
  // the end takes the whole 8-byte trailer and the last byte of the compressed data.
  const struct {
    const char* name;
    std::string line;
    std::string error_prefix;
  } cases[] = {
      {"not base64", "!!!!", "file corrupted: could not decode a line: "},
      {"no padding", "QUI", "file corrupted: could not decode a line: "},
      {"inner space", "QU JD", "file corrupted: could not decode a line: "},
      {"empty line", "", "file corrupted: could not decompress a line: "},
      {"not gzip", absl::Base64Escape("plain text, not gzip"), "file corrupted: could not decompress a line: "},
      {"cut header", absl::Base64Escape(gz.substr(0, 6)), "file corrupted: could not decompress a line: "},
      {"cut data", absl::Base64Escape(gz.substr(0, gz.size() - 9)),
       "file corrupted: could not read the decompressed line: "},
      {"bad checksum", absl::Base64Escape(bad_crc), "file corrupted: could not read the decompressed line: "},
      {"trailing garbage", absl::Base64Escape(gz + "junk!"), "file corrupted: could not read the decompressed line: "},
  };
  for (const auto& c : cases) {
    auto back = decompress(c.line);
    ASSERT_FALSE(back.ok()) << c.name;
    const std::string& text = back.error().Message();
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    EXPECT_EQ(text.rfind(c.error_prefix, 0), 0u) << c.name << ": " << text;
    EXPECT_GT(text.size(), c.error_prefix.size()) << c.name << ": the cause is kept";
  }
}

// A line may hold a document of kMaxDocumentSize bytes and not one more,
// whatever its trailer claims.
TEST(LineDecoder, DocumentsUpToTheLimitAndNotOneByteMore) {
  LineDecoder decoder;
  const std::string at_limit(kMaxDocumentSize, 'x');
  auto doc = decoder.Decode(Encoded(at_limit));
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  EXPECT_EQ(*doc, at_limit);

  std::string gz = Gunbase64(Encoded(at_limit + "x"));
  auto too_long = decoder.Decode(absl::Base64Escape(gz));
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().Message(),
            "file corrupted: could not read the decompressed line: the document is longer than 1048576 bytes");
  // A trailer that says the document is small changes nothing.
  gz = Gunbase64(Encoded(at_limit + at_limit));
  // The last four bytes are the document's size, set here to 1 although 2097152 bytes follow from
  // the data. The limit has to hold on the bytes that really come out.
  gz[gz.size() - 4] = 1;
  gz[gz.size() - 3] = gz[gz.size() - 2] = gz[gz.size() - 1] = 0;
  auto lying = decoder.Decode(absl::Base64Escape(gz));
  ASSERT_FALSE(lying.ok());
  EXPECT_NE(lying.error().Message().find("the document is longer than 1048576 bytes"), std::string::npos)
      << lying.error().Message();
}

// One decoder reads line after line of any size, a corrupt one among them,
// and gives what a fresh one gives for each.
TEST(LineDecoder, GivesEachLineItsOwnDocument) {
  std::string big;
  for (int i = 0; i < 30000; i++) big += std::to_string(i * 7919 % 1000) + ",";
  // The order puts short lines after long ones and good ones after corrupt ones. A four-character
  // line carries at most 3 bytes, too few for a gzip header.
  const std::string lines[] = {Encoded(big), Encoded("{}"), "QQ==", Encoded(""), Encoded(big.substr(0, 5000)),
                               Encoded(R"({"turn":1})"), "QR==", "QUJD"};
  LineDecoder decoder;
  for (const std::string& line : lines) {
    auto doc = decoder.Decode(line);
    // This decoder has seen no other line, so its answer, error text included, is the measure for
    // the reused one.
    LineDecoder fresh;
    auto expected = fresh.Decode(line);
    ASSERT_EQ(doc.ok(), expected.ok()) << line.substr(0, 40);
    if (doc.ok()) {
      EXPECT_EQ(*doc, *expected);
    } else {
      EXPECT_EQ(doc.error().Message(), expected.error().Message());
    }
  }
  // A long document once more, after lines that failed, shows that the buffers and the stream
  // still work.
  auto last = decoder.Decode(Encoded(big));
  ASSERT_TRUE(last.ok()) << last.error().Message();
  EXPECT_EQ(*last, big);
}

}  // namespace
}  // namespace kavex::recorder
