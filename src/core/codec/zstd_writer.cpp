#include "core/codec/zstd_writer.h"

#include <algorithm>
#include <cstring>

#include "core/codec/xxhash64.h"
#include "core/codec/zstd_tables.h"

namespace obx::core::codec {
namespace {

using namespace zstd;

void put24(ZstdBytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
}

void putLe(ZstdBytes& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void writeRawOrRle(ZstdBytes& out, const std::uint8_t* block, std::size_t size, bool last, bool allowRle) {
  bool rle = allowRle && size > 0 && std::all_of(block, block + size, [&](std::uint8_t b) { return b == block[0]; });
  put24(out, static_cast<std::uint32_t>(last) | (static_cast<std::uint32_t>(rle ? 1 : 0) << 1) |
                 (static_cast<std::uint32_t>(size) << 3));
  if (rle) {
    out.push_back(block[0]);
  } else {
    out.insert(out.end(), block, block + size);
  }
}

}  // namespace

ZstdBytes zstdCompress(ZstdByteView data, const ZstdCompressOptions& options) {
  const int level = std::clamp(options.level, 0, 9);
  if (data.size() > 0xFFFFFFFFull) unsupported("contentSize must be a 32-bit non-negative integer");
  std::uint32_t dictId = 0;
  if (options.dictionary) {
    const ZstdByteView bytes = options.dictionary->bytes;
    if (bytes.size() >= 8 && load32(bytes.data()) == kDictMagic) {
      dictId = load32(bytes.data() + 4);
    } else if (options.dictionary->id) {
      dictId = *options.dictionary->id;
    }
    if (options.dictionary->id && *options.dictionary->id == 0) {
      unsupported("dictionary.id must be a 32-bit positive integer");
    }
    if (options.noDictId) dictId = 0;
  }
  ZstdBytes out;
  out.reserve(data.size() + data.size() / 128 + 32);
  putLe(out, kFrameMagic, 4);
  const std::size_t size = data.size();
  int fcsFlag = size <= 255 ? 0 : size <= 65790 ? 1 : 2;
  int didFlag = dictId == 0 ? 0 : dictId <= 255 ? 1 : dictId <= 65535 ? 2 : 3;
  out.push_back(static_cast<std::uint8_t>((fcsFlag << 6) | 0x20 | (options.checksum ? 4 : 0) | didFlag));
  static constexpr int kDidBytes[4] = {0, 1, 2, 4};
  putLe(out, dictId, kDidBytes[didFlag]);
  if (fcsFlag == 0) {
    putLe(out, size, 1);
  } else if (fcsFlag == 1) {
    putLe(out, size - 256, 2);
  } else {
    putLe(out, size, 4);
  }
  const std::uint8_t* p = data.data();
  if (size == 0) {
    put24(out, 1);
  } else {
    for (std::size_t pos = 0; pos < size; pos += kBlockMax) {
      const std::size_t n = std::min(kBlockMax, size - pos);
      writeRawOrRle(out, p + pos, n, pos + n == size, level >= 1);
    }
  }
  if (options.checksum) putLe(out, static_cast<std::uint32_t>(XxHash64::hash(p, size)), 4);
  return out;
}

}  // namespace obx::core::codec
