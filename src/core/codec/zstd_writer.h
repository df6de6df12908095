// Zstandard writer: one single-segment frame per call at levels 0 to 9 (0 stores raw blocks, 1 adds
// RLE blocks, 2-3 "fast", 4-6 "lazy", 7-9 "optimal" match planning), readable by any conforming
// reader. Options are validated up front; failures are ZstdError "parameter_unsupported".
#pragma once

#include "core/codec/zstd_reader.h"

namespace obx::core::codec {

struct ZstdCompressOptions {
  int level = 0;  // clamped to 0..9
  bool checksum = false;
  std::optional<ZstdDictionary> dictionary;
  bool noDictId = false;  // leave the dictionary id out of the frame header
};

ZstdBytes zstdCompress(ZstdByteView data, const ZstdCompressOptions& options = {});

}  // namespace obx::core::codec
