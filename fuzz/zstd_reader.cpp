// Feeds arbitrary bytes to the Zstandard reader, with a small raw dictionary (odd sizes) or without and an
// output cap. Any input must either decode or fail with ZstdError / std::range_error, within the
// memory the cap allows.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "core/codec/zstd_reader.h"

using obx::core::codec::ZstdDecompressOptions;
using obx::core::codec::ZstdError;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::uint8_t kDictionary[] = "vault record sealed box key sync {\"id\":1,\"name\":\"entry\"}";
  ZstdDecompressOptions options;
  options.maxSize = std::uint64_t{1} << 24;
  if (size % 2 == 1) {
    options.dictionary = obx::core::codec::ZstdDictionary{{kDictionary, sizeof kDictionary - 1}, std::nullopt};
  }
  try {
    (void)obx::core::codec::zstdDecompress({data, size}, options);
  } catch (const ZstdError&) {
  } catch (const std::range_error&) {
  }
  return 0;
}
