#include "core/codec/zstd_reader.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstring>
#include <random>

#include "core/codec/zstd_writer.h"

namespace obx::core::codec {
namespace {

ZstdBytes bytes(std::initializer_list<int> v) {
  ZstdBytes out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

ZstdBytes oracleCompress(const ZstdBytes& src, int level, bool checksum = false) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, checksum ? 1 : 0);
  ZstdBytes out(ZSTD_compressBound(src.size()));
  size_t n = ZSTD_compress2(cctx, out.data(), out.size(), src.data(), src.size());
  ZSTD_freeCCtx(cctx);
  EXPECT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
  out.resize(n);
  return out;
}

TEST(ZstdReader, NineByteFrameIsEmpty) {
  EXPECT_TRUE(zstdDecompress(bytes({0x28, 0xB5, 0x2F, 0xFD, 0x20, 0x00, 0x01, 0x00, 0x00})).empty());
}

TEST(ZstdReader, DecodesOracleFrames) {
  std::mt19937 rng(7);
  ZstdBytes text;
  const char* words[] = {"vault ", "record ", "sealed ", "box ", "key ", "sync ", "{\"id\":", "\"name\":\"", "\n"};
  while (text.size() < 300000) {
    const char* w = words[rng() % 9];
    text.insert(text.end(), w, w + std::strlen(w));
  }
  for (int level : {1, 3, 9, 19}) {
    ZstdBytes frame = oracleCompress(text, level, level % 2 == 1);
    EXPECT_EQ(zstdDecompress(frame), text) << level;
  }
}

}  // namespace
}  // namespace obx::core::codec

namespace obx::core::codec {
namespace {
TEST(ZstdScratch, WriterRoundTrip) {
  std::mt19937 rng(9);
  ZstdBytes text;
  const char* words[] = {"vault ", "record ", "sealed ", "box ", "key ", "sync ", "{\"id\":", "\"name\":\"", "\n"};
  while (text.size() < 300000) {
    const char* w = words[rng() % 9];
    text.insert(text.end(), w, w + std::strlen(w));
    if (rng() % 5 == 0) text.push_back(static_cast<std::uint8_t>(rng()));
  }
  for (int level = 0; level <= 9; ++level) {
    ZstdCompressOptions o;
    o.level = level;
    o.checksum = true;
    ZstdBytes frame = zstdCompress(text, o);
    ZstdBytes back(text.size());
    size_t n = ZSTD_decompress(back.data(), back.size(), frame.data(), frame.size());
    ASSERT_FALSE(ZSTD_isError(n)) << level << " " << ZSTD_getErrorName(n);
    back.resize(n);
    EXPECT_EQ(back, text) << level;
    EXPECT_EQ(zstdDecompress(frame), text) << level;
    std::printf("level %d: %zu -> %zu\n", level, text.size(), frame.size());
  }
}
}  // namespace
}  // namespace obx::core::codec
