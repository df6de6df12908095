/*
 * Converts between bytes and Base32 text by shifting bits through a small accumulator: the decoder
 * takes in 5 bits and gives out 8, the encoder the reverse. In both, bits counts the low bits of
 * pending that are not yet written out.
 */
#include "core/otp/base32.h"

#include "core/util/encoding.h"
#include "core/util/error.h"

namespace obx::core::otp {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int valueOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '2' && c <= '7') return 26 + (c - '2');
  return -1;
}

}  // namespace

Bytes decodeBase32(std::string_view text) {
  std::string digits = util::removeJsWhiteSpace(text);
  std::erase(digits, '=');
  if (digits.empty()) throw Error(kInvalidTotpSecretCode, kTotpSecretEmpty);
  Bytes out;
  out.reserve(digits.size() * 5 / 8);
  std::uint32_t pending = 0;
  int bits = 0;
  for (char c : digits) {
    const int value = valueOf(c);
    if (value < 0) throw Error(kInvalidTotpSecretCode, kTotpSecretInvalidCharacters);
    pending = ((pending << 5) | static_cast<std::uint32_t>(value)) & 0x1FFF;  // at most 12 bits are ever pending
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      // The cast cuts off bits already written. For "MY" the values 12 and 24 give 408 with 10
      // bits, and 408 >> 2 is 102, the letter f.
      out.push_back(static_cast<std::uint8_t>(pending >> bits));
    }
  }
  return out;
}

std::string encodeBase32(ByteView bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t pending = 0;
  int bits = 0;
  for (std::uint8_t byte : bytes) {
    // At most 4 bits are left over from the previous byte, so 12 bits hold everything still
    // needed.
    pending = ((pending << 8) | byte) & 0xFFF;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(pending >> bits) & 0x1F]);
    }
  }
  // Zero bits fill the last character: for "f" 3 bits remain, and (102 << 2) & 0x1F is 24, the
  // letter Y.
  if (bits > 0) out.push_back(kAlphabet[(pending << (5 - bits)) & 0x1F]);
  return out;
}

}  // namespace obx::core::otp
