/*
 * Drives zstdDecompress with three kinds of input: frames assembled byte by byte here, frames
 * produced by oracleCompress, and frames written by the zstd command-line tool. The small builders
 * stack up, with bytes feeding frame and blockHeader, and those feeding compressedBlockFrame, so a
 * malformed frame can be wrong in one chosen place. Failure cases sit in a table that expectError
 * runs one row at a time, checking both the error code and its text. Round-trip tests compare the
 * decoded output with the content that was compressed. The last two tests check the length code
 * tables and XxHash64 directly, without going through the decoder.
 */
#include "core/codec/zstd_reader.h"

#include <gtest/gtest.h>

#include <optional>

#include "core/codec/xxhash64.h"
#include "core/codec/zstd_tables.h"
#include "core/codec/zstd_test_data.h"

namespace obx::core::codec {
namespace {

using namespace testdata;

// Takes ints so that hex values, characters and computed sizes can be mixed in one list without
// narrowing errors. Only the low 8 bits of each value are kept, so 256 would silently become 0.
ZstdBytes bytes(std::initializer_list<int> v) {
  ZstdBytes out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// A frame: magic, then the given bytes.
ZstdBytes frame(std::initializer_list<int> v) { return concat({bytes({0x28, 0xB5, 0x2F, 0xFD}), bytes(v)}); }

// Packs the 3-byte little-endian block header: bit 0 is the last flag, bits 1 and 2 the type, and
// the size starts at bit 3. For (true, 1, 20) that is 1 | 2 | 160 = 0xA3, giving the bytes A3 00
// 00. The size has 21 bits, enough to write sizes above the 128 KiB block limit, which one error
// case needs.
ZstdBytes blockHeader(bool last, int type, std::size_t size) {
  const std::uint32_t h = (last ? 1u : 0u) | (static_cast<std::uint32_t>(type) << 1) | (static_cast<std::uint32_t>(size) << 3);
  return bytes({static_cast<int>(h & 0xFF), static_cast<int>((h >> 8) & 0xFF), static_cast<int>(h >> 16)});
}

// A single-segment frame of unknown-to-the-test size (content size 0..255) with one compressed block.
ZstdBytes compressedBlockFrame(int contentSize, std::initializer_list<int> body) {
  // The block header takes its size from the body actually given, so a case built here can only be
  // wrong inside the block or in the declared content size. Descriptor 0x20 means single segment
  // with a one-byte content size and no checksum.
  ZstdBytes b = bytes(body);
  return concat({frame({0x20, contentSize}), blockHeader(true, 2, b.size()), b});
}

// After the magic come descriptor 0x20, content size 0 and the block header 01 00 00, which is
// last = 1, type 0, size 0. The frame is valid and names no dictionary, so the dictionary cases
// below can use it as input knowing that an error must come from reading the dictionary.
const ZstdBytes kNineByteFrame = bytes({0x28, 0xB5, 0x2F, 0xFD, 0x20, 0x00, 0x01, 0x00, 0x00});

// One row of the failure table. The input and dictionary are owned here, which keeps them alive
// while the decoder works on views of them. dictionaryId has an effect only when dictionary is
// set, and an empty maxSize leaves the decoder's default cap in force.
struct ErrorCase {
  const char* name;
  ZstdBytes input;
  std::optional<ZstdBytes> dictionary;
  std::optional<std::uint32_t> dictionaryId;
  std::optional<std::uint64_t> maxSize;
  const char* code;
  std::string message;  // a trailing '*' matches any rest
};

// Runs one case and requires a ZstdError with the given code and message. Any other exception type
// is not caught here, so it leaves the helper and ends the whole table instead of failing a single
// row.
void expectError(const ErrorCase& c) {
  ZstdDecompressOptions options;
  options.maxSize = c.maxSize;
  // ZstdDictionary holds a view, not a copy. It points into the vector inside c, which outlives
  // the call.
  if (c.dictionary) options.dictionary = ZstdDictionary{*c.dictionary, c.dictionaryId};
  int blocks = 0;
  options.onBlockDecoded = [&](const ZstdBlockTrace&) { ++blocks; };
  try {
    (void)zstdDecompress(c.input, options);
    ADD_FAILURE() << c.name << ": no error";
  } catch (const ZstdError& e) {
    EXPECT_EQ(e.code(), c.code) << c.name;
    std::string expected = c.message;
    // A prefix match serves messages that end in numbers depending on the encoder's choices. For
    // "Invalid match offset: offset=*" the star is dropped and the first 29 characters are
    // compared.
    if (!expected.empty() && expected.back() == '*') {
      expected.pop_back();
      EXPECT_EQ(std::string(e.what()).substr(0, expected.size()), expected) << c.name << ": " << e.what();
    } else {
      EXPECT_EQ(e.what(), expected) << c.name;
    }
    // A cap of 10 marks the case whose frame header declares 11 bytes. That size must be refused
    // from the header alone, so the block callback may not have run. The other capped case uses 19
    // and has no declared size, so it is free of this check.
    if (c.maxSize && *c.maxSize == 10) {
      EXPECT_EQ(blocks, 0) << c.name << ": failed only after decoding a block";
    }
  }
}

// Spelled out again instead of using the ZstdError constants, so that a changed code string shows
// up as failing cases.
constexpr const char* kCorrupt = "corruption_detected";
constexpr const char* kUnsupported = "parameter_unsupported";

TEST(ZstdReader, FailsWithItsErrorTexts) {
  const ZstdBytes trained = trainedDictionary();
  // Offsets inside the trained dictionary: after its Huffman table, and its repeat offsets.
  zstd::HuffTable huff;
  // The first 8 bytes are the magic and the dictionary id. readHuffmanTree returns the number of
  // bytes it consumed, which makes afterHuffman an offset from the start of the dictionary.
  const std::size_t afterHuffman = 8 + zstd::readHuffmanTree(trained.data() + 8, trained.size() - 8, huff);
  std::size_t repAt = afterHuffman;
  // The three tables follow each other in the order offsets, match lengths, literal lengths, each
  // with its highest symbol and largest table log. Only the consumed lengths matter here; the
  // distributions are thrown away. The order must stay as it is, because each table starts where
  // the previous one ended.
  for (auto [maxSymbol, maxLog] : {std::pair{31, 8}, std::pair{52, 9}, std::pair{35, 9}}) {
    zstd::FseDistribution dist;
    repAt += zstd::readNCount(trained.data() + repAt, trained.size() - repAt, maxSymbol, maxLog, dist);
  }
  ZstdBytes zeroRep = trained;
  // The repeat offsets are three 4-byte little-endian values, and this clears the first one
  // entirely.
  zeroRep[repAt] = zeroRep[repAt + 1] = zeroRep[repAt + 2] = zeroRep[repAt + 3] = 0;
  ZstdBytes farRep = trained;
  // Byte 3 is the top byte of the first offset, so the value becomes at least 0x7F000000, about 2
  // billion.
  farRep[repAt + 3] = 0x7F;  // far beyond the content

  // A frame whose matches reach into a raw dictionary the frame does not name.
  const ZstdBytes dictText = text(4096, 11);
  // The content is a slice of the dictionary text, so the encoder can express it as matches into
  // the dictionary. Leaving the id out of the header matters: a named dictionary would be refused
  // before any block is read, and the match offset check would not be reached.
  const ZstdBytes needsDict = oracleCompress(ZstdBytes(dictText.begin() + 1000, dictText.begin() + 3000),
                                             {.level = 3, .dictionary = &dictText, .dictId = false});
  ZstdBytes badChecksum = oracleCompress(text(100), {.level = 1, .checksum = true});
  // The checksum occupies the last 4 bytes of the frame, so this alters the stored hash and leaves
  // the content intact.
  badChecksum.back() ^= 1;

  // Each row is valid up to the one fault it names. In "jump table" the literals header 46 86 04
  // gives 100 regenerated and 18 compressed bytes; the 2-byte tree and 6-byte jump table leave
  // total=10, less than s1=100. "content size over 2^53" stores exactly 2^53, the first value
  // refused. Window byte 0x90 has exponent 18, so it asks for 2^28 bytes, twice the limit. "block
  // over 128 KiB" declares a 256 KiB window, so the window is not what rejects its 131073 bytes.
  const std::vector<ErrorCase> cases = {
      {"empty", {}, {}, {}, {}, kCorrupt, "Empty input"},
      {"three bytes", bytes({0x28, 0xB5, 0x2F}), {}, {}, {}, kCorrupt, "Truncated input"},
      {"trailing bytes", concat({kNineByteFrame, bytes({1, 2})}), {}, {}, {}, kCorrupt, "Truncated input"},
      {"bad magic", bytes({1, 2, 3, 4, 5}), {}, {}, {}, kCorrupt, "Invalid zstd magic: 0x04030201"},
      {"skippable header", bytes({0x50, 0x2A, 0x4D, 0x18, 1}), {}, {}, {}, kCorrupt, "Skippable frame: truncated header"},
      {"skippable payload", bytes({0x5F, 0x2A, 0x4D, 0x18, 5, 0, 0, 0, 1}), {}, {}, {}, kCorrupt,
       "Skippable frame: truncated payload"},
      {"magic only", frame({}), {}, {}, {}, kCorrupt, "Frame header truncated"},
      {"unused bit", frame({0x10, 0}), {}, {}, {}, kCorrupt, "Unused bit set in frame header"},
      {"reserved bit", frame({0x28, 0}), {}, {}, {}, kCorrupt, "Reserved bit set in frame header"},
      {"dictionary id cut", frame({0x23, 1, 2}), {}, {}, {}, kCorrupt, "Frame header truncated (dictionary ID)"},
      {"content size cut", frame({0xC0, 0, 1, 2}), {}, {}, {}, kCorrupt, "Frame header truncated (content size)"},
      {"content size over 2^53", frame({0xE0, 0, 0, 0, 0, 0, 0, 0x20, 0}), {}, {}, {}, kUnsupported,
       "Content size exceeds safe integer range"},
      {"needs dictionary", frame({0x21, 7, 0, 1, 0, 0}), {}, {}, {}, kUnsupported,
       "Dictionary frame requires dictionary option"},
      {"dictionary id mismatch", frame({0x21, 7, 0, 1, 0, 0}), fromString("abcdefgh"), 9, {}, kCorrupt,
       "Dictionary ID mismatch"},
      {"window over 128 MiB", frame({0x00, 0x90, 1, 0, 0}), {}, {}, {}, kUnsupported, "Window size exceeds maximum"},
      {"content size over maxSize", frame({0x20, 11, 0x59, 0, 0, 'x'}), {}, {}, 10, kUnsupported,
       "Decompressed size exceeds maxSize"},
      {"output over maxSize", concat({frame({0x00, 0x00}), blockHeader(true, 1, 20), bytes({'x'})}), {}, {}, 19,
       kUnsupported, "Decompressed size exceeds maxSize"},
      {"block header cut", frame({0x20, 0, 1, 0}), {}, {}, {}, kCorrupt, "Block header truncated"},
      {"reserved block type", concat({frame({0x20, 0}), blockHeader(true, 3, 0)}), {}, {}, {}, kCorrupt,
       "Reserved block type"},
      {"block over 128 KiB", concat({frame({0x00, 0x40}), blockHeader(true, 1, 131073), bytes({1})}), {}, {}, {},
       kCorrupt, "Block size exceeds maximum"},
      {"raw block cut", concat({frame({0x20, 5}), blockHeader(true, 0, 5), bytes({1, 2})}), {}, {}, {}, kCorrupt,
       "Raw literals truncated"},
      {"RLE block cut", concat({frame({0x20, 5}), blockHeader(true, 1, 5)}), {}, {}, {}, kCorrupt,
       "RLE literals truncated"},
      {"compressed block cut", concat({frame({0x20, 5}), blockHeader(true, 2, 10), bytes({1, 2, 3})}), {}, {}, {},
       kCorrupt, "Compressed block truncated"},
      {"empty compressed block", compressedBlockFrame(0, {}), {}, {}, {}, kCorrupt, "Literals section header truncated"},
      {"literals header cut", compressedBlockFrame(0, {0x0C}), {}, {}, {}, kCorrupt, "Literals section header truncated"},
      {"literals over 128 KiB", compressedBlockFrame(0, {0x1C, 0x00, 0x20}), {}, {}, {}, kCorrupt,
       "Invalid literals section header"},
      {"raw literals cut", compressedBlockFrame(3, {0x18, 'a'}), {}, {}, {}, kCorrupt, "Raw literals truncated"},
      {"RLE literals cut", compressedBlockFrame(3, {0x19}), {}, {}, {}, kCorrupt, "RLE literals truncated"},
      {"compressed literals size", compressedBlockFrame(10, {0xA2, 0x00, 0x19, 1, 2}), {}, {}, {}, kCorrupt,
       "Invalid literals compressed size"},
      {"treeless first", compressedBlockFrame(10, {0xA3, 0x40, 0x01, 1, 2, 3, 4, 5}), {}, {}, {}, kCorrupt,
       "Treeless literals without previous Huffman table"},
      {"weights cut", compressedBlockFrame(10, {0xA2, 0x80, 0x00, 0x85, 0x11}), {}, {}, {}, kCorrupt,
       "Huffman weights truncated"},
      {"weights not completable", compressedBlockFrame(10, {0xA2, 0x80, 0x00, 0x81, 0x31}), {}, {}, {}, kCorrupt,
       "Invalid Huffman weights: cannot complete to power of 2"},
      {"FSE weights too short", compressedBlockFrame(10, {0xA2, 0x80, 0x00, 0x01, 0x00}), {}, {}, {}, kCorrupt,
       "FSE-compressed weights: need at least 2 bytes"},
      {"FSE weights cut", compressedBlockFrame(10, {0xA2, 0x80, 0x00, 0x05, 0x00}), {}, {}, {}, kCorrupt,
       "FSE-compressed weights truncated"},
      {"four streams too short", compressedBlockFrame(100, {0x46, 0xC6, 0x01, 0x81, 0x11, 1, 1, 1, 1, 1}), {}, {}, {},
       kCorrupt, "4-stream mode requires at least 10 bytes"},
      {"jump table", compressedBlockFrame(100, {0x46, 0x86, 0x04, 0x81, 0x11, 100, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}),
       {}, {}, {}, kCorrupt, "Invalid jump table in 4-stream literals: total=10 s1=100 s2=0 s3=0"},
      {"Huffman end marker", compressedBlockFrame(4, {0x42, 0xC0, 0x00, 0x81, 0x11, 0x00}), {}, {}, {}, kCorrupt,
       "Huffman invalid end marker"},
      {"sequence count cut", compressedBlockFrame(0, {0x00, 0x80}), {}, {}, {}, kCorrupt, "Sequences section too short"},
      {"sequence modes missing", compressedBlockFrame(0, {0x00, 0x01}), {}, {}, {}, kCorrupt,
       "Sequences section truncated"},
      {"sequence reserved bits", compressedBlockFrame(0, {0x00, 0x01, 0x01}), {}, {}, {}, kCorrupt,
       "Reserved bits set in sequences modes"},
      {"repeat without table", compressedBlockFrame(0, {0x00, 0x01, 0xC0}), {}, {}, {}, kCorrupt,
       "Repeat_Mode without previous table"},
      {"sequence bitstream empty", compressedBlockFrame(0, {0x00, 0x01, 0x00}), {}, {}, {}, kCorrupt,
       "Sequences bitstream empty"},
      {"table log too large", compressedBlockFrame(0, {0x00, 0x01, 0x80, 0x0F, 0x00}), {}, {}, {}, kCorrupt,
       "FSE readNCount: tableLog too large"},
      {"match before the start", needsDict, {}, {}, {}, kCorrupt, "Invalid match offset: offset=*"},
      {"content size mismatch", concat({frame({0x20, 5}), blockHeader(true, 0, 3), fromString("abc")}), {}, {}, {},
       kCorrupt, "Frame content size mismatch"},
      {"checksum cut", concat({frame({0x24, 0}), blockHeader(true, 0, 0), bytes({1, 2})}), {}, {}, {}, kCorrupt,
       "Content checksum truncated"},
      {"checksum mismatch", badChecksum, {}, {}, {}, kCorrupt, "Content checksum mismatch"},
      {"dictionary too small", kNineByteFrame, bytes({0x37, 0xA4, 0x30, 0xEC, 1, 0, 0, 0}), {}, {}, kCorrupt,
       "Dictionary too small"},
      {"dictionary id zero", kNineByteFrame, bytes({0x37, 0xA4, 0x30, 0xEC, 0, 0, 0, 0, 0x81, 0x11}), {}, {}, kCorrupt,
       "Dictionary ID must be non-zero"},
      {"dictionary id differs", kNineByteFrame, bytes({0x37, 0xA4, 0x30, 0xEC, 5, 0, 0, 0, 0x81, 0x11}), 6, {},
       kUnsupported, "Provided dictionary ID does not match dictionary content"},
      {"dictionary Huffman cut", kNineByteFrame, bytes({0x37, 0xA4, 0x30, 0xEC, 5, 0, 0, 0, 0x85, 0x11}), {}, {},
       kCorrupt, "Dictionary Huffman table truncated"},
      {"dictionary tables cut", kNineByteFrame, ZstdBytes(trained.begin(), trained.begin() + afterHuffman), {}, {},
       kCorrupt, "Dictionary entropy section truncated"},
      {"dictionary offsets cut", kNineByteFrame, ZstdBytes(trained.begin(), trained.begin() + repAt + 8), {}, {},
       kCorrupt, "Dictionary entropy section truncated"},
      {"dictionary repeat offset zero", kNineByteFrame, zeroRep, {}, {}, kCorrupt, "Invalid dictionary repeat offset"},
      {"dictionary repeat offset far", kNineByteFrame, farRep, {}, {}, kCorrupt, "Invalid dictionary repeat offset"},
  };
  // The checks in expectError are non-fatal, so one run reports every row that gives a wrong code
  // or text, each under its name.
  for (const auto& c : cases) expectError(c);
}

// Inputs at the border of what is accepted. Window byte 0x88 has exponent 17, so the window is
// 2^(10 + 17) = 128 MiB, exactly kZstdMaxWindowSize; the error table covers the next power of two.
TEST(ZstdReader, EdgeCases) {
  // The smallest frame: 1-byte content size 0 and one empty raw block.
  EXPECT_TRUE(zstdDecompress(kNineByteFrame).empty());
  // A skippable frame alone is empty content.
  EXPECT_TRUE(zstdDecompress(bytes({0x50, 0x2A, 0x4D, 0x18, 2, 0, 0, 0, 7, 7})).empty());
  // The largest accepted window (128 MiB) allocates nothing up front.
  EXPECT_EQ(zstdDecompress(concat({frame({0x00, 0x88}), blockHeader(true, 0, 2), fromString("ok")})), fromString("ok"));
  // Frames need not name their dictionary; a given dictionary still serves them.
  const ZstdBytes dict = text(2000, 5);
  const ZstdBytes content(dict.begin() + 100, dict.begin() + 900);
  const ZstdBytes noId = oracleCompress(content, {.level = 5, .dictionary = &dict, .dictId = false});
  // The id 77 is compared only with an id found in a frame header. This frame carries none, so the
  // dictionary is used without a mismatch error.
  EXPECT_EQ(zstdDecompress(noId, {.dictionary = ZstdDictionary{dict, 77}}), content);
}

TEST(ZstdReader, ChecksumAndValidation) {
  // One raw block with a checksum: flipping a content byte is caught unless validation is off.
  ZstdBytes content = fromString("plain stored content");
  // Descriptor 0x24 is the single-segment bit 0x20 plus the checksum bit 0x04. The content is 20
  // bytes, which fits the one-byte size field.
  ZstdBytes f = concat({frame({0x24, static_cast<int>(content.size())}), blockHeader(true, 0, content.size()), content});
  const std::uint64_t h = XxHash64::hash(content.data(), content.size());
  // The frame stores only the low 32 bits of the 64-bit hash, lowest byte first.
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<std::uint8_t>(h >> (8 * i)));
  EXPECT_EQ(zstdDecompress(f), content);
  // Steps back over the 4 checksum bytes to the third content byte from the end. The frame has 4 +
  // 2 + 3 + 20 + 4 = 33 bytes, so this is index 26, the 'e' in "content", which the flip turns
  // into 'E'.
  const std::size_t at = f.size() - 4 - 3;
  f[at] ^= 0x20;
  try {
    (void)zstdDecompress(f);
    ADD_FAILURE() << "altered content accepted";
  } catch (const ZstdError& e) {
    EXPECT_STREQ(e.what(), "Content checksum mismatch");
  }
  // The same flip on a copy of the content gives the exact output expected once validation is off:
  // the damaged byte is passed through, not repaired or dropped.
  ZstdBytes altered = content;
  altered[altered.size() - 3] ^= 0x20;
  EXPECT_EQ(zstdDecompress(f, {.validateChecksum = false}), altered);
}

TEST(ZstdReader, ConcatenatedAndSkippableFrames) {
  const ZstdBytes a = text(5000, 1);
  const ZstdBytes b = jsonDump(7000, 2);
  // Skippable magics run from 0x184D2A50 to 0x184D2A5F; this one is from inside the range, while
  // other cases use both ends. Its 3 payload bytes must not reach the output.
  const ZstdBytes skippable = bytes({0x53, 0x2A, 0x4D, 0x18, 3, 0, 0, 0, 9, 9, 9});
  // Only the second compressed frame has a checksum, and it covers that frame's content alone, so
  // the hash must start afresh for each frame. The input ends with an empty frame, which must add
  // nothing.
  const ZstdBytes input = concat({oracleCompress(a, {.level = 3}), skippable, oracleCompress(b, {.level = 7, .checksum = true}),
                                  skippable, kNineByteFrame});
  EXPECT_EQ(zstdDecompress(input), concat({a, b}));
}

TEST(ZstdReader, DecodesLibzstdAtEveryLevel) {
  // Joins parts that compress very differently, so a single frame exercises more than one way of
  // coding data.
  const ZstdBytes mix = concat({jsonDump(60000, 3), text(40000, 4), randomBytes(5000, 5), repetitive(40000, 6)});
  std::vector<int> levels;
  for (int level = 1; level <= 19; ++level) levels.push_back(level);
  levels.push_back(22);
  for (int level : levels) {
    for (bool checksum : {false, true}) {
      // Odd levels run with a checksum and even levels without; levels 3 and 22 run both ways.
      // That makes 22 round trips instead of 40.
      if (checksum != (level % 2 == 1) && level != 22 && level != 3) continue;
      // Levels divisible by 3 omit the content size, so the decoder has to find the end of the
      // output from the blocks alone.
      const ZstdBytes f = oracleCompress(mix, {.level = level, .checksum = checksum, .contentSize = level % 3 != 0});
      EXPECT_EQ(zstdDecompress(f), mix) << "level " << level << " checksum " << checksum;
    }
  }
}

TEST(ZstdReader, DecodesLibzstdContentKinds) {
  const std::vector<std::pair<const char*, ZstdBytes>> inputs = {
      {"empty", {}},
      {"one byte", fromString("x")},
      {"text", text(200000, 7)},
      {"random", randomBytes(150000, 8)},
      {"repetitive", repetitive(300000, 9)},
      {"vault dump", jsonDump(1500000, 10)},
  };
  for (const auto& [name, input] : inputs) {
    for (int level : {1, 3, 19}) {
      // The largest input is left out at level 19 only; the level 22 pass after the loop still
      // covers it at a high setting.
      if (input.size() > 1000000 && level == 19) continue;
      EXPECT_EQ(zstdDecompress(oracleCompress(input, {.level = level, .checksum = true})), input) << name << " " << level;
    }
  }
  // --ultra -22 on the large dump, written without a content size (window descriptor frames).
  const ZstdBytes& dump = inputs.back().second;
  EXPECT_EQ(zstdDecompress(oracleCompress(dump, {.level = 22, .contentSize = false})), dump);
}

TEST(ZstdReader, DecodesLibzstdDictionaryFrames) {
  const ZstdBytes trained = trainedDictionary();
  const ZstdBytes raw = jsonDump(20000, 40);
  for (int level : {1, 3, 9, 19}) {
    for (unsigned seed : {500u, 501u}) {
      const ZstdBytes record = jsonDump(400 + seed, seed);
      const ZstdBytes withTrained = oracleCompress(record, {.level = level, .checksum = true, .dictionary = &trained});
      // No id is passed: a trained dictionary carries its own, and a raw one is then used without
      // a name to check against.
      EXPECT_EQ(zstdDecompress(withTrained, {.dictionary = ZstdDictionary{trained, {}}}), record) << level;
      const ZstdBytes withRaw = oracleCompress(record, {.level = level, .dictionary = &raw});
      EXPECT_EQ(zstdDecompress(withRaw, {.dictionary = ZstdDictionary{raw, {}}}), record) << level;
    }
    // A larger input spanning several blocks with the trained dictionary.
    const ZstdBytes big = jsonDump(300000, 77);
    // At no more than 131072 bytes per block, 300000 bytes need at least three blocks, so state
    // taken from the dictionary has to survive from block to block.
    EXPECT_EQ(zstdDecompress(oracleCompress(big, {.level = level, .dictionary = &trained}),
                             {.dictionary = ZstdDictionary{trained, {}}}),
              big);
  }
}

// Needs a zstd executable that the shell can find, plus cat for the piped run. Setup steps use
// ASSERT, because decoding output that was never written would only add misleading failures.
TEST(ZstdReader, DecodesZstdToolFrames) {
  TempDir dir;
  // A corpus of small records to train on.
  std::filesystem::create_directory(dir / "samples");
  for (unsigned i = 0; i < 200; ++i) writeFile(dir / ("samples/" + std::to_string(i) + ".json"), jsonDump(500, 900 + i));
  ASSERT_EQ(runZstdTool("--train " + (dir / "samples").string() + "/*.json --maxdict=8192 -o " + (dir / "dict").string()), 0);
  const ZstdBytes dict = readFile(dir / "dict");
  // Eight bytes would be no more than the magic and the id, so this makes sure that training
  // yielded real content.
  ASSERT_GT(dict.size(), 8u);

  const ZstdBytes record = jsonDump(3000, 4242);
  const ZstdBytes big = concat({text(700000, 12), jsonDump(700000, 13), randomBytes(100000, 14)});
  writeFile(dir / "record", record);
  writeFile(dir / "big", big);
  // input points at a local vector and file names the copy of it written to dir. The two must
  // belong together, since the tool reads the file and the result is compared with the vector.
  struct Run {
    std::string args;
    const ZstdBytes* input;
    const char* file;
    bool dictionary;
  };
  // --long=24 asks for a window of up to 2^24 bytes, which stays below the 2^27 limit of the
  // decoder.
  const std::vector<Run> runs = {
      {"-19 --check -D " + (dir / "dict").string(), &record, "record", true},
      {"-3 -D " + (dir / "dict").string(), &record, "record", true},
      {"--ultra -22 --check", &big, "big", false},
      {"-1 --no-check", &big, "big", false},
      {"-12 --long=24", &big, "big", false},
  };
  for (const Run& run : runs) {
    // Runs on the same file share one output path, so each result must be read back before the
    // next run replaces it.
    const auto out = dir / (std::string(run.file) + ".zst");
    ASSERT_EQ(runZstdTool(run.args + " " + (dir / run.file).string() + " -o " + out.string()), 0) << run.args;
    ZstdDecompressOptions options;
    if (run.dictionary) options.dictionary = ZstdDictionary{dict, {}};
    EXPECT_EQ(zstdDecompress(readFile(out), options), *run.input) << run.args;
  }
  // The tool's streaming mode (input from a pipe) writes frames without a content size.
  const auto piped = dir / "piped.zst";
  ASSERT_EQ(std::system(("cat " + (dir / "big").string() + " | zstd -q -6 -c > " + piped.string()).c_str()), 0);
  EXPECT_EQ(zstdDecompress(readFile(piped)), big);
}

TEST(ZstdReader, CapsOutputAndHistoryBeforeAllocating) {
  // A frame declaring 2^40 bytes of content fails at once against the default cap...
  const ZstdBytes huge = frame({0xC0, 0x00, 0, 0, 0, 0, 0, 1, 0, 0, 0x01, 0x00, 0x00});
  try {
    (void)zstdDecompress(huge);
    ADD_FAILURE() << "accepted";
  } catch (const ZstdError& e) {
    EXPECT_STREQ(e.what(), "Decompressed size exceeds maxSize");
  }
  // ...and RLE blocks without a declared size stop at the caller's cap.
  ZstdBytes endless = frame({0x00, 0x00});
  // Each 4-byte block expands to 131072 bytes. Seven give 917504 and the eighth would reach
  // 1048576, past the cap of 1000000. No block has the last flag, so a decoder that ignored the
  // cap would run to the end of the input and fail with another message.
  for (int i = 0; i < 100; ++i) {
    const ZstdBytes b = concat({blockHeader(false, 1, 131072), bytes({'z'})});
    endless.insert(endless.end(), b.begin(), b.end());
  }
  try {
    (void)zstdDecompress(endless, {.maxSize = 1000000});
    ADD_FAILURE() << "accepted";
  } catch (const ZstdError& e) {
    EXPECT_EQ(e.code(), "parameter_unsupported");
    EXPECT_STREQ(e.what(), "Decompressed size exceeds maxSize");
  }
  // An exact fit passes.
  const ZstdBytes content = text(5000);
  EXPECT_EQ(zstdDecompress(oracleCompress(content, {.level = 3}), {.maxSize = 5000}), content);
}

TEST(ZstdReader, EveryTruncationAndBitFlipFailsCleanly) {
  const ZstdBytes content = concat({text(1500, 21), jsonDump(1500, 22)});
  const ZstdBytes f = oracleCompress(content, {.level = 9, .checksum = true});
  // Covers every proper prefix, from empty input to a frame missing only its final byte. The last
  // few cut into the checksum, which must also count as an error although all content is present.
  for (std::size_t n = 0; n < f.size(); ++n) {
    EXPECT_THROW((void)zstdDecompress(ZstdBytes(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(n))), ZstdError) << n;
  }
  for (std::size_t i = 0; i < f.size(); ++i) {
    ZstdBytes g = f;
    // Flips one bit per byte, not all eight: bit i % 8, so byte 9 gets bit 1 flipped.
    g[i] ^= static_cast<std::uint8_t>(1u << (i % 8));
    // Three outcomes pass: the exact content, a ZstdError or a std::range_error. Wrong output
    // fails the comparison, and any other exception escapes and fails the test.
    try {
      // A flip may land in padding bits nothing reads; anything else the checksum catches.
      EXPECT_EQ(zstdDecompress(g), content) << "flip at " << i;
    } catch (const ZstdError&) {
    } catch (const std::range_error&) {
    }
  }
}

TEST(ZstdReader, ReportsEachBlock) {
  const ZstdBytes content = concat({text(200000, 31), randomBytes(1000, 32)});
  const ZstdBytes f = oracleCompress(content, {.level = 3});
  std::vector<ZstdBlockTrace> traces;
  // The callback receives a reference, so push_back stores a copy of each trace for the checks
  // after the call.
  EXPECT_EQ(zstdDecompress(f, {.onBlockDecoded = [&](const ZstdBlockTrace& t) { traces.push_back(t); }}), content);
  // Fatal, because traces[0] is read below.
  ASSERT_GE(traces.size(), 2u);
  std::size_t end = 0;
  for (std::size_t i = 0; i < traces.size(); ++i) {
    EXPECT_EQ(traces[i].index, i);
    // Each block must start where the previous one ended, beginning at 0. Together with the final
    // comparison of end, this shows that the traces cover the output without gaps or overlaps.
    EXPECT_EQ(traces[i].outputStart, end);
    end = traces[i].outputEnd;
    EXPECT_EQ(traces[i].last, i + 1 == traces.size());
  }
  EXPECT_EQ(end, content.size());
  // These values depend on how the encoder treats this text at level 3. Literals type 2 carries
  // its own Huffman table, which a first block without a dictionary needs, and mlMode 2 means that
  // the match length table is stored in the block.
  EXPECT_EQ(traces[0].type, 2);
  EXPECT_EQ(traces[0].literalsType, 2);
  EXPECT_EQ(traces[0].literalsStreams, 4);
  EXPECT_GT(traces[0].sequenceCount, 100u);
  EXPECT_EQ(traces[0].mlMode, 2);
}

TEST(ZstdTables, LengthCodesMatchTheirBaselines) {
  // A code covers the lengths from baseline up to, but not including, baseline + 2^bits. The last
  // literal length code starts at 65536 with 16 extra bits, so 131071 is the longest length it can
  // express.
  for (std::uint32_t len = 0; len < 131072; ++len) {
    const auto& c = zstd::kLiteralLengthCodes[zstd::literalLengthCode(len)];
    ASSERT_TRUE(len >= c.baseline && len < c.baseline + (1u << c.bits)) << len;
  }
  // Matches start at 3, the shortest one the format allows. The last code starts at 65539 with 16
  // extra bits, which ends at 131074.
  for (std::uint32_t len = 3; len < 131075; ++len) {
    const auto& c = zstd::kMatchLengthCodes[zstd::matchLengthCode(len)];
    ASSERT_TRUE(len >= c.baseline && len < c.baseline + (1u << c.bits)) << len;
  }
}

TEST(XxHash64, KnownValuesAndStreaming) {
  EXPECT_EQ(XxHash64::hash(nullptr, 0), 0xEF46DB3751D8E999ull);
  const ZstdBytes abc = fromString("abc");
  EXPECT_EQ(XxHash64::hash(abc.data(), abc.size()), 0x44BC2CF5AD770999ull);
  const ZstdBytes data = randomBytes(1000, 1);
  XxHash64 stream;
  // Pieces of 37 bytes do not line up with the 32-byte stripes of the hash, so update has to carry
  // partial stripes between calls. For 1000 bytes that is 27 full pieces and one of a single byte,
  // which the min cuts to size.
  for (std::size_t i = 0; i < data.size(); i += 37) stream.update(data.data() + i, std::min<std::size_t>(37, data.size() - i));
  EXPECT_EQ(stream.digest(), XxHash64::hash(data.data(), data.size()));
}

}  // namespace
}  // namespace obx::core::codec
