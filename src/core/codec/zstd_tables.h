// Building blocks shared by the Zstandard reader and writer: error helpers, the backward bit reader,
// FSE table descriptions and decoding tables, Huffman weight decoding, and the standard's predefined
// distributions and length-code baselines.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/codec/zstd_reader.h"

namespace obx::core::codec::zstd {

inline constexpr std::uint32_t kFrameMagic = 0xFD2FB528u;
inline constexpr std::uint32_t kDictMagic = 0xEC30A437u;
inline constexpr std::size_t kBlockMax = 131072;

[[noreturn]] void corrupt(const std::string& message);
[[noreturn]] void unsupported(const std::string& message);

// Input that ends inside an entropy table description. Readers of a larger section catch it by type
// and report the section instead.
class TruncatedTable : public ZstdError {
 public:
  enum class Part { NCount, HuffmanWeights };
  TruncatedTable(Part part, const std::string& message) : ZstdError(kCorruption, message), part_(part) {}
  Part part() const noexcept { return part_; }

 private:
  Part part_;
};
[[noreturn]] void truncated(TruncatedTable::Part part, const std::string& message);

inline std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline int highBit(std::uint32_t v) { return 31 - __builtin_clz(v); }

// Reads a backward bitstream (the last byte holds a 1 bit marking the end) from its end to its start.
class BitReaderReverse {
 public:
  // Throws std::range_error when the stream is empty or its last byte is 0.
  BitReaderReverse(const std::uint8_t* data, std::size_t size);

  // Up to 57 bits may be read between reloads.
  std::uint64_t peek(unsigned n) const { return ((container_ << (consumed_ & 63)) >> 1) >> (63 - n); }
  void skip(unsigned n) { consumed_ += n; }
  std::uint64_t read(unsigned n) {
    if (n == 0) return 0;
    std::uint64_t v = peek(n);
    consumed_ += n;
    return v;
  }
  void reload() {
    if (consumed_ > 64) return;  // overflowed; stays overflowed
    if (ptr_ - start_ >= 8) {
      ptr_ -= consumed_ >> 3;
      consumed_ &= 7;
      container_ = load64(ptr_);
    } else if (ptr_ != start_) {
      std::size_t back = consumed_ >> 3;
      if (back > static_cast<std::size_t>(ptr_ - start_)) back = ptr_ - start_;
      ptr_ -= back;
      consumed_ -= static_cast<unsigned>(back * 8);
      container_ = load64(ptr_);
    }
  }
  // True when more bits were read than the stream holds.
  bool overflowed() const { return ptr_ == start_ && consumed_ > 64; }
  // True when every bit was read, no more and no less.
  bool finished() const { return ptr_ == start_ && consumed_ == 64; }
  // Bits not yet read (negative after an overflow).
  std::int64_t bitsLeft() const { return static_cast<std::int64_t>(ptr_ - start_) * 8 + 64 - consumed_; }

 private:
  const std::uint8_t* start_;
  const std::uint8_t* ptr_;
  std::uint64_t container_ = 0;
  unsigned consumed_ = 0;
};

// One decoding-table cell: the symbol, the bits to read and the base of the next state.
struct FseCell {
  std::uint16_t baseline;
  std::uint8_t nbBits;
  std::uint8_t symbol;
};

struct FseTable {
  int tableLog = 0;
  std::vector<FseCell> cells;
};

// A normalised distribution: counts per symbol (-1 for "less than one"), summing to 2^tableLog.
struct FseDistribution {
  int tableLog = 0;
  std::vector<std::int16_t> counts;
};

// Reads an FSE table description; returns the bytes it used.
std::size_t readNCount(const std::uint8_t* data, std::size_t size, int maxSymbol, int maxLog, FseDistribution& out);
// Writes an FSE table description.
void writeNCount(const FseDistribution& dist, std::vector<std::uint8_t>& out);
// Builds the decoding table of a distribution.
void buildFseTable(const FseDistribution& dist, FseTable& table);
// A table holding one symbol with table log 0 (RLE mode).
void buildRleTable(std::uint8_t symbol, FseTable& table);

// Huffman decoding: a table indexed by the next maxBits bits.
struct HuffCell {
  std::uint8_t symbol;
  std::uint8_t nbBits;
};
struct HuffTable {
  int maxBits = 0;
  std::vector<HuffCell> cells;
  std::array<std::uint8_t, 256> bitsOf{};  // code length per symbol, 0 when absent
};

// Reads a Huffman tree description; returns the bytes it used.
std::size_t readHuffmanTree(const std::uint8_t* data, std::size_t size, HuffTable& table);
// Completes the weights (all but the last symbol's) and builds the table.
void buildHuffmanTable(const std::vector<std::uint8_t>& weights, HuffTable& table);
// Decodes FSE-compressed Huffman weights of `size` bytes.
std::vector<std::uint8_t> decodeFseWeights(const std::uint8_t* data, std::size_t size);

struct LengthCode {
  std::uint32_t baseline;
  std::uint8_t bits;
};
extern const LengthCode kLiteralLengthCodes[36];
extern const LengthCode kMatchLengthCodes[53];

const FseDistribution& predefinedLiteralLengths();
const FseDistribution& predefinedMatchLengths();
const FseDistribution& predefinedOffsets();

inline constexpr int kMaxLiteralLengthSymbol = 35;
inline constexpr int kMaxMatchLengthSymbol = 52;
inline constexpr int kMaxOffsetSymbol = 31;
inline constexpr int kMaxLiteralLengthLog = 9;
inline constexpr int kMaxMatchLengthLog = 9;
inline constexpr int kMaxOffsetLog = 8;

// The code of a literal length or match length.
int literalLengthCode(std::uint32_t length);
int matchLengthCode(std::uint32_t length);

}  // namespace obx::core::codec::zstd
