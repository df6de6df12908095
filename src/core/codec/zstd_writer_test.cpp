/*
 * Checks zstdCompress from two sides: the exact bytes and block layout of its frames, and whether
 * decoders restore the content. Content from the test data generators goes through compress, and
 * the frame is read back by zstdDecompress, by oracleDecompress and, in one test, by the zstd
 * command line tool. blocksOf looks inside a frame by collecting the reader's per-block traces, so
 * tests can check block types, literal types and sequence counts without parsing the bitstream
 * themselves.
 */
#include "core/codec/zstd_writer.h"

#include <gtest/gtest.h>

#include "core/codec/xxhash64.h"
#include "core/codec/zstd_tables.h"
#include "core/codec/zstd_test_data.h"

namespace obx::core::codec {
namespace {

using namespace testdata;

ZstdBytes compress(const ZstdBytes& data, int level, bool checksum = false,
                   std::optional<ZstdDictionary> dictionary = std::nullopt, bool noDictId = false) {
  return zstdCompress(data, {.level = level, .checksum = checksum, .dictionary = dictionary, .noDictId = noDictId});
}

// Decodes the frame only for the callback, which copies one trace per block; the decoded bytes are
// dropped. A frame written with a dictionary needs the same one here.
std::vector<ZstdBlockTrace> blocksOf(const ZstdBytes& frame, std::optional<ZstdDictionary> dictionary = std::nullopt) {
  std::vector<ZstdBlockTrace> traces;
  ZstdDecompressOptions options;
  options.dictionary = dictionary;
  options.onBlockDecoded = [&](const ZstdBlockTrace& t) { traces.push_back(t); };
  (void)zstdDecompress(frame, options);
  return traces;
}

// Magic number, a descriptor with only Single_Segment set, a one-byte content size of 0, then the
// three-byte header of a last, raw block of size 0.
const ZstdBytes kWrittenNineByteFrame = {0x28, 0xB5, 0x2F, 0xFD, 0x20, 0x00, 0x01, 0x00, 0x00};

TEST(ZstdWriter, EmptyContentIsTheNineByteFrame) {
  for (int level : {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 12}) EXPECT_EQ(compress({}, level), kWrittenNineByteFrame) << level;
}

TEST(ZstdWriter, EqualBytesAtLevelOneAreOneRleBlock) {
  const ZstdBytes content(1000, 'q');
  // The two-byte size field stores the size minus 256: 1000 - 256 = 744 = 0x02E8, written E8 02.
  // The block header packs size, type and last flag: (1000 << 3) | (1 << 1) | 1 = 0x1F43, written
  // 43 1F 00. The single byte to repeat follows.
  EXPECT_EQ(compress(content, 1), (ZstdBytes{0x28, 0xB5, 0x2F, 0xFD, 0x60, 0xE8, 0x02, 0x43, 0x1F, 0x00, 'q'}));
  // Level 0 stores it raw.
  const ZstdBytes raw = compress(content, 0);
  EXPECT_EQ(raw.size(), 7u + 3u + 1000u);
  EXPECT_EQ(zstdDecompress(raw), content);
}

TEST(ZstdWriter, EqualBytesAtLevelTwoAreOneLiteralAndOneMatch) {
  const ZstdBytes content(1000, 'q');
  const ZstdBytes frame = compress(content, 2);
  const auto blocks = blocksOf(frame);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].type, 2);
  EXPECT_EQ(blocks[0].literalsType, 0);
  EXPECT_EQ(blocks[0].literalsRegenerated, 1u);
  // The one literal is the first 'q'; the one sequence then copies 999 bytes from distance 1,
  // overlapping its own output. Mode 0 for all three code types means the predefined tables, so no
  // table descriptions add to the size.
  EXPECT_EQ(blocks[0].sequenceCount, 1u);
  EXPECT_EQ(blocks[0].llMode, 0);
  EXPECT_EQ(blocks[0].ofMode, 0);
  EXPECT_EQ(blocks[0].mlMode, 0);
  EXPECT_EQ(oracleDecompress(frame), content);
  EXPECT_LT(frame.size(), 20u);
}

TEST(ZstdWriter, CutsBlocksAt128KiBAndAppendsTheChecksum) {
  const ZstdBytes content = jsonDump(300000, 5);
  for (int level : {0, 1, 3}) {
    const ZstdBytes frame = compress(content, level, true);
    // Header: Single_Segment, Content_Checksum, 4-byte content size.
    EXPECT_EQ(frame[4], 0xA4) << level;
    const auto blocks = blocksOf(frame);
    ASSERT_EQ(blocks.size(), 3u) << level;
    EXPECT_EQ(blocks[0].outputEnd - blocks[0].outputStart, 131072u);
    EXPECT_EQ(blocks[1].outputEnd - blocks[1].outputStart, 131072u);
    // Two full blocks take 2 * 131072 = 262144 bytes, which leaves 300000 - 262144 = 37856 for the
    // last.
    EXPECT_EQ(blocks[2].outputEnd - blocks[2].outputStart, 37856u);
    const auto h = static_cast<std::uint32_t>(XxHash64::hash(content.data(), content.size()));
    EXPECT_EQ(zstd::load32(frame.data() + frame.size() - 4), h);
  }
}

TEST(ZstdWriter, HeaderSizesFollowTheContentSize) {
  struct Case {
    std::size_t size;
    std::uint8_t descriptor;
    std::size_t headerSize;
  };
  for (const Case& c : {Case{255, 0x20, 6}, Case{256, 0x60, 7}, Case{65790, 0x60, 7}, Case{65791, 0xA0, 9}}) {
    const ZstdBytes content = text(c.size, 3);
    const ZstdBytes frame = compress(content, 0);
    EXPECT_EQ(frame[4], c.descriptor) << c.size;
    // The division rounds up to the number of blocks, each costing a 3-byte header. For 65791
    // bytes that is one block: 9 + 3 + 65791.
    EXPECT_EQ(frame.size(), c.headerSize + 3 * ((c.size + 131071) / 131072) + c.size) << c.size;
    EXPECT_EQ(zstdDecompress(frame), content);
  }
}

TEST(ZstdWriter, LevelsWithinAGroupWriteTheSameFrame) {
  const ZstdBytes content = concat({text(30000, 8), jsonDump(30000, 9)});
  EXPECT_EQ(compress(content, 2), compress(content, 3));
  EXPECT_EQ(compress(content, 4), compress(content, 5));
  EXPECT_EQ(compress(content, 4), compress(content, 6));
  EXPECT_EQ(compress(content, 7), compress(content, 8));
  EXPECT_EQ(compress(content, 7), compress(content, 9));
  EXPECT_EQ(compress(content, 12), compress(content, 9));
  EXPECT_EQ(compress(content, -1), compress(content, 0));
  EXPECT_NE(compress(content, 1), compress(content, 2));
}

TEST(ZstdWriter, CodesEveryOffsetAsDistancePlusThree) {
  // Decoding with different starting repeat offsets gives the same content only when no match uses
  // a repeat-offset code.
  const ZstdBytes trained = trainedDictionary();
  // The repeat offsets have no fixed position in a formatted dictionary: they follow the 8 bytes
  // of magic and id, the Huffman tree and the three FSE tables (offsets, match lengths, literal
  // lengths). Each table has to be parsed in that order just to learn its length.
  zstd::HuffTable huff;
  std::size_t repAt = 8 + zstd::readHuffmanTree(trained.data() + 8, trained.size() - 8, huff);
  for (auto [maxSymbol, maxLog] : {std::pair{31, 8}, std::pair{52, 9}, std::pair{35, 9}}) {
    zstd::FseDistribution dist;
    repAt += zstd::readNCount(trained.data() + repAt, trained.size() - repAt, maxSymbol, maxLog, dist);
  }
  ZstdBytes otherReps = trained;
  for (int k = 0; k < 3; ++k) {
    // Each offset is four bytes, low byte first, so this sets them to 2, 5 and 8. The id and the
    // tables stay as they were, so the frame's dictionary id still matches.
    otherReps[repAt + 4 * k] = static_cast<std::uint8_t>(2 + 3 * k);
    otherReps[repAt + 4 * k + 1] = otherReps[repAt + 4 * k + 2] = otherReps[repAt + 4 * k + 3] = 0;
  }
  const ZstdBytes content = concat({text(20000, 10), jsonDump(20000, 11)});
  for (int level : {2, 4, 7}) {
    const ZstdBytes frame = compress(content, level, true, ZstdDictionary{trained, {}});
    EXPECT_EQ(zstdDecompress(frame, {.dictionary = ZstdDictionary{otherReps, {}}}), content) << level;
    EXPECT_EQ(oracleDecompress(frame, &otherReps), content) << level;
  }
}

// Every level, with and without checksum and dictionary: libzstd, the zstd tool and our reader all
// restore the content.
TEST(ZstdWriter, FramesDecodeWithLibzstdAndTheZstdTool) {
  TempDir dir;
  const ZstdBytes trained = trainedDictionary();
  const ZstdBytes raw = text(30000, 12);
  writeFile(dir / "trained.dict", trained);
  writeFile(dir / "raw.dict", raw);
  const ZstdBytes small = concat({jsonDump(16000, 13), text(8000, 14), randomBytes(1000, 15), repetitive(6000, 16)});
  const ZstdBytes large = concat({jsonDump(150000, 17), text(100000, 18), randomBytes(20000, 19)});
  struct Dict {
    const char* name;
    std::optional<ZstdDictionary> option;
    // Also serves as the identity of the dictionary: the loop below compares this pointer with
    // &raw, so it must point at the local buffers and not at copies.
    const ZstdBytes* bytes;
    bool noDictId;
  };
  // libzstd gives raw-content dictionaries no id, so frames for them leave the id out.
  const std::vector<Dict> dicts = {{"none", std::nullopt, nullptr, false},
                                   {"raw", ZstdDictionary{raw, 0x12345}, &raw, true},
                                   {"trained", ZstdDictionary{trained, {}}, &trained, false}};
  int n = 0;
  for (int level = 0; level <= 9; ++level) {
    for (bool checksum : {false, true}) {
      for (const Dict& d : dicts) {
        // The larger input (three blocks) at one level of each group.
        const bool big = checksum && (level == 1 || level == 3 || level == 5 || level == 8) && d.bytes != &raw;
        const ZstdBytes& content = big ? large : small;
        const ZstdBytes frame = compress(content, level, checksum, d.option, d.noDictId);
        const std::string what = std::string("level ") + std::to_string(level) + " checksum " +
                                 std::to_string(checksum) + " dictionary " + d.name;
        EXPECT_EQ(zstdDecompress(frame, {.dictionary = d.option}), content) << what;
        EXPECT_EQ(oracleDecompress(frame, d.bytes), content) << what;
        const auto file = dir / ("f" + std::to_string(n++) + ".zst");
        writeFile(file, frame);
        const std::string dictArg = d.bytes == &raw ? " -D " + (dir / "raw.dict").string()
                                    : d.bytes        ? " -D " + (dir / "trained.dict").string()
                                                     : "";
        // An assertion, not an expectation, because the next line reads the file that this command
        // has to produce.
        ASSERT_EQ(runZstdTool("-d" + dictArg + " " + file.string() + " -o " + file.string() + ".out"), 0) << what;
        EXPECT_EQ(readFile(file.string() + ".out"), content) << what;
      }
    }
  }
}

TEST(ZstdWriter, RoundTripsAcrossBlockBoundaries) {
  const std::vector<std::size_t> sizes = {0, 1, 2, 3, 131071, 131072, 131073, 262144, 262145};
  for (std::size_t size : sizes) {
    // A mix that changes character every few KiB.
    ZstdBytes content;
    // The part number picks the generator and also seeds it, so repeated kinds still differ. Four
    // parts add 22500 bytes; the loop may overshoot, and the resize below trims to the exact size.
    for (unsigned part = 0; content.size() < size; ++part) {
      const ZstdBytes piece = part % 4 == 0   ? jsonDump(9000, part)
                              : part % 4 == 1 ? text(7000, part)
                              : part % 4 == 2 ? repetitive(5000, part)
                                              : randomBytes(1500, part);
      content.insert(content.end(), piece.begin(), piece.end());
    }
    content.resize(size);
    for (int level : {0, 1, 3, 6, 9}) {
      if (level > 3 && size > 131073) continue;  // the slower planners on one block boundary each
      // Even sizes carry a checksum and odd ones do not, so both frame endings meet the block
      // boundaries.
      const ZstdBytes frame = compress(content, level, size % 2 == 0);
      ASSERT_EQ(zstdDecompress(frame), content) << size << " level " << level;
      ASSERT_EQ(oracleDecompress(frame), content) << size << " level " << level;
    }
  }
}

TEST(ZstdWriter, DictionaryOptions) {
  const ZstdBytes dict = text(5000, 20);
  // A slice of the dictionary itself, so matches into the dictionary can cover it. That is what
  // makes the limit of 200 bytes for 2000 bytes of content a test of the history.
  const ZstdBytes content(dict.begin() + 1000, dict.begin() + 3000);
  // The id goes into the header in as few bytes as it needs, or not at all with noDictId.
  struct Case {
    std::uint32_t id;
    std::uint8_t flag;
  };
  for (const Case& c : {Case{7, 1}, Case{300, 2}, Case{70000, 3}, Case{0xFFFFFFFF, 3}}) {
    const ZstdBytes frame = compress(content, 3, false, ZstdDictionary{dict, c.id});
    // The low two bits of the descriptor give the width of the id field: 1, 2 and 3 stand for one,
    // two and four bytes. So 300 needs flag 2, while 70000 no longer fits two bytes and takes flag
    // 3.
    EXPECT_EQ(frame[4] & 3, c.flag) << c.id;
    EXPECT_EQ(zstdDecompress(frame, {.dictionary = ZstdDictionary{dict, c.id}}), content);
    EXPECT_LT(frame.size(), 200u) << "the dictionary history was not used";
  }
  const ZstdBytes anonymous = compress(content, 3, false, ZstdDictionary{dict, 7}, true);
  EXPECT_EQ(anonymous[4] & 3, 0);
  EXPECT_EQ(zstdDecompress(anonymous, {.dictionary = ZstdDictionary{dict, {}}}), content);
  try {
    (void)compress(content, 3, false, ZstdDictionary{dict, 0});
    ADD_FAILURE() << "id 0 accepted";
  } catch (const ZstdError& e) {
    EXPECT_EQ(e.code(), "parameter_unsupported");
    EXPECT_STREQ(e.what(), "dictionary.id must be a 32-bit positive integer");
  }
  // A formatted dictionary names itself; a broken one is refused.
  const ZstdBytes trained = trainedDictionary();
  const ZstdBytes frame = compress(content, 5, true, ZstdDictionary{trained, {}});
  // The id follows the magic and the descriptor directly, since a single-segment frame has no
  // window byte. Both loads read four bytes, so the check relies on the trained id being large
  // enough for the four-byte field.
  EXPECT_EQ(zstd::load32(frame.data() + 5), zstd::load32(trained.data() + 4));
  // Twenty bytes keep the magic and the id, so this still counts as a formatted dictionary, but
  // its tables are cut short.
  ZstdBytes broken(trained.begin(), trained.begin() + 20);
  EXPECT_THROW((void)compress(content, 5, false, ZstdDictionary{broken, {}}), ZstdError);
}

TEST(ZstdWriter, CompressesTextAndFallsBackOnRandomBytes) {
  const ZstdBytes content = text(200000, 21);
  for (int level : {3, 6, 9}) {
    const ZstdBytes frame = compress(content, level);
    EXPECT_LT(frame.size(), content.size() / 3) << level;
    for (const auto& b : blocksOf(frame)) EXPECT_EQ(b.type, 2) << level;
  }
  const ZstdBytes noise = randomBytes(140000, 22);
  const ZstdBytes frame = compress(noise, 9);
  for (const auto& b : blocksOf(frame)) EXPECT_EQ(b.type, 0);
  // A 9-byte frame header and two 3-byte block headers, since 140000 bytes need two blocks; the
  // noise itself is stored unchanged.
  EXPECT_EQ(frame.size(), 9u + 6u + noise.size());
}


TEST(ZstdWriter, WritesFseCompressedHuffmanWeightsForWideAlphabets) {
  // Literals spread over the upper half of the byte range need more than 128 weights, so the tree
  // description takes the FSE-compressed form (header byte below 128).
  // (Half the bytes from a few common values, so no code grows beyond 11 bits.)
  std::mt19937 rng(31);
  ZstdBytes content(20000);
  // One draw chooses between 8 common values and all 128, so a rare value still turns up about
  // once in 256 bytes, which calls for a code of roughly 8 bits.
  for (auto& b : content) b = static_cast<std::uint8_t>(128 + (rng() % 2 ? rng() % 8 : rng() % 128));
  for (int level : {2, 5, 8}) {
    const ZstdBytes frame = compress(content, level);
    const auto blocks = blocksOf(frame);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].type, 2) << level;
    EXPECT_EQ(blocks[0].literalsType, 2) << level;
    const std::size_t literals = 7 + 3;  // frame header with a 2-byte size, block header
    const int sizeFormat = (frame[literals] >> 2) & 3;
    // The tree description starts after the literals section header, whose length depends on the
    // size format: 3 bytes for formats 0 and 1, 4 for format 2 and 5 for format 3.
    const std::size_t treeAt = literals + (sizeFormat <= 1 ? 3 : sizeFormat == 2 ? 4 : 5);
    EXPECT_LT(frame[treeAt], 128) << level;
    EXPECT_EQ(oracleDecompress(frame), content) << level;
  }
  // A long tail of rare values would need codes longer than 11 bits: the literals stay raw.
  std::geometric_distribution<int> tail(0.05);
  for (auto& b : content) b = static_cast<std::uint8_t>(128 + std::min(127, tail(rng)));
  const ZstdBytes frame = compress(content, 2);
  const auto blocks = blocksOf(frame);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].type, 2);
  // Together with block type 2 this shows that the fallback concerns the literals section alone;
  // the block as a whole is still a compressed one.
  EXPECT_EQ(blocks[0].literalsType, 0);
  EXPECT_EQ(oracleDecompress(frame), content);
}

}  // namespace
}  // namespace obx::core::codec
