// The modem's error control: the two CRCs, the rate-1/2 K=7 convolutional code with its soft-decision
// Viterbi decoder, the 16 x 16 bit interleaver and the shortened Reed-Solomon RS(255, 223) code.
// Failures come back as the module's own texts (obx::Result), never as exceptions.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/util/bytes.h"
#include "core/util/result.h"

namespace obx::core::nearby::modem {

// CRC-16/CCITT-FALSE: polynomial 0x1021, initial 0xFFFF, no reflection, no final XOR.
std::uint16_t crc16CcittFalse(ByteView bytes);
// CRC-32C (Castagnoli): reflected polynomial 0x82F63B78, initial and final XOR 0xFFFFFFFF.
std::uint32_t crc32c(ByteView bytes);

// Convolutional code, rate 1/2, constraint length 7. The encoder window holds the current input bit
// in bit 0 and the bit entered k steps earlier in bit k; each input bit emits parity(window & 121)
// then parity(window & 91). Bytes go in most significant bit first and six zero bits flush the
// register, so n bytes give 2 * (8n + 6) coded bits (each 0 or 1).
inline constexpr unsigned kConvPolyA = 121;
inline constexpr unsigned kConvPolyB = 91;
inline constexpr std::size_t convCodedBits(std::size_t bytes) { return 2 * (8 * bytes + 6); }
std::vector<std::uint8_t> convEncode(ByteView bytes);

// Soft-decision Viterbi decoding of a whole flushed block. A soft value is positive for bit 0 and
// negative for bit 1; its size is the reliability. The decoder starts and ends in state 0.
// Texts: "conv too short", "conv length mismatch", "non-finite soft symbols".
Result<Bytes> viterbiDecode(std::span<const float> soft);

// Bit interleaver: blocks of 256 bits (the last padded with zeros), output position 16a + b takes
// input position a + 16b. deinterleave undoes it on soft values (size a multiple of 256).
inline constexpr std::size_t kInterleaverBlockBits = 256;
std::vector<std::uint8_t> interleave(std::span<const std::uint8_t> bits);
std::vector<float> deinterleave(std::span<const float> soft);

// RS(255, 223) over GF(2^8) with primitive polynomial 0x11D, generator element 2 and generator roots
// 2^0 .. 2^31; systematic, the 32 parity bytes follow the data. Blocks of fewer than 223 data bytes
// are shortened: sent as k + 32 bytes.
inline constexpr std::size_t kRsDataBytes = 223;
inline constexpr std::size_t kRsParityBytes = 32;
inline constexpr std::size_t kRsCorrectableBytes = kRsParityBytes / 2;

// "RS input too large" when the data exceeds 223 bytes.
Result<Bytes> rsEncode(ByteView data);

struct RsDecoded {
  Bytes data;
  std::size_t correctedBytes = 0;
};
// Corrects up to 16 byte errors in a (shortened) block of k + 32 bytes; "uncorrectable RS block"
// when more errors are present or the block length is impossible.
Result<RsDecoded> rsDecode(ByteView block);

}  // namespace obx::core::nearby::modem
