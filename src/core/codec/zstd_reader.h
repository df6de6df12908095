// Zstandard reader (RFC 8878): decodes one or more concatenated frames, skipping skippable frames,
// with an optional raw or formatted dictionary. Every malformed input fails with a ZstdError whose
// code is "corruption_detected"; unsupported options and exceeded limits use "parameter_unsupported".
// Memory is bounded before anything is allocated: a window above kZstdMaxWindowSize is refused, and
// the output never grows past `maxSize` (kZstdDefaultMaxOutput when the caller gives none).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/util/error.h"

namespace obx::core::codec {

using ZstdBytes = std::vector<std::uint8_t>;
using ZstdByteView = std::span<const std::uint8_t>;

// The largest window a frame may ask for (zstd's own default decoder limit, 128 MiB).
inline constexpr std::uint64_t kZstdMaxWindowSize = std::uint64_t{1} << 27;
// The output cap applied when the caller gives no maxSize (1 GiB).
inline constexpr std::uint64_t kZstdDefaultMaxOutput = std::uint64_t{1} << 30;

class ZstdError : public obx::core::Error {
 public:
  static constexpr const char* kCorruption = "corruption_detected";
  static constexpr const char* kUnsupported = "parameter_unsupported";
  ZstdError(std::string code, const std::string& message) : Error(std::move(code), message) {}
};

// A dictionary: raw content, or a formatted dictionary (magic 0xEC30A437) carrying its own id,
// entropy tables and repeat offsets. `id` names a raw dictionary (frames naming another id fail).
struct ZstdDictionary {
  ZstdByteView bytes;
  std::optional<std::uint32_t> id;
};

// Per-block details for tracing and tests.
struct ZstdBlockTrace {
  std::size_t index = 0;
  int type = 0;  // 0 raw, 1 RLE, 2 compressed
  std::size_t size = 0;
  bool last = false;
  std::size_t inputOffset = 0;
  std::size_t outputStart = 0;
  std::size_t outputEnd = 0;
  // Compressed blocks only.
  int literalsType = -1;
  std::size_t literalsRegenerated = 0;
  std::size_t literalsCompressed = 0;
  int literalsStreams = 0;
  std::size_t sequenceCount = 0;
  int llMode = -1, ofMode = -1, mlMode = -1;
  int llLog = -1, ofLog = -1, mlLog = -1;
};

struct ZstdDecompressOptions {
  // Output cap in bytes; exceeding it fails with "Decompressed size exceeds maxSize".
  std::optional<std::uint64_t> maxSize;
  std::optional<ZstdDictionary> dictionary;
  bool validateChecksum = true;
  std::function<void(const ZstdBlockTrace&)> onBlockDecoded;
};

// Returns the concatenated content of all frames in `data`.
ZstdBytes zstdDecompress(ZstdByteView data, const ZstdDecompressOptions& options = {});

}  // namespace obx::core::codec
