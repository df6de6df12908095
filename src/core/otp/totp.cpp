/*
 * Turns a key and a clock reading into a one-time code. Milliseconds become whole seconds, seconds
 * become a time step, and the step is the counter that generateHotp signs with HMAC-SHA-1 and cuts
 * down to decimal digits. The Base32 entry point puts decoding in front of the same path. Settings
 * are checked before any code is computed, and a bad one ends in an Error.
 */
#include "core/otp/totp.h"

#include <chrono>

#include "core/crypto/crypto.h"
#include "core/otp/base32.h"
#include "core/util/error.h"

namespace obx::core::otp {

namespace {

// Floor division and its non-negative remainder, so that times before 1970 step like any other.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // C++ division truncates toward zero, so -1 / 30 is 0; the correction makes it -1.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Wipes on scope exit, also when an exception passes. It holds a reference, so declare it after
// the buffer it guards.
struct Wiped {
  Bytes& bytes;
  ~Wiped() { crypto::wipe(bytes); }
};

}  // namespace

bool isSha1AlgorithmName(std::string_view name) {
  if (name.size() != 4) return false;
  return (name[0] == 'S' || name[0] == 's') && (name[1] == 'H' || name[1] == 'h') &&
         (name[2] == 'A' || name[2] == 'a') && name[3] == '1';
}

std::string generateHotp(ByteView key, std::uint64_t counter, int digits) {
  if (digits < 1 || digits > 9) throw Error(kInvalidTotpSettingsCode, "Invalid TOTP digit count.");
  std::uint8_t message[8];
  // Writes the counter with its most significant byte first, the order the HMAC input needs.
  for (int i = 7; i >= 0; --i) {
    message[i] = static_cast<std::uint8_t>(counter & 0xFF);
    counter >>= 8;
  }
  const Bytes digest = crypto::hmacSha1(key, ByteView(message, sizeof message));
  // The offset is 0 to 15, so offset + 3 is at most 18, inside the 20-byte digest.
  const std::size_t offset = digest.back() & 0x0F;
  const std::uint32_t value = (static_cast<std::uint32_t>(digest[offset] & 0x7F) << 24) |
                              (static_cast<std::uint32_t>(digest[offset + 1]) << 16) |
                              (static_cast<std::uint32_t>(digest[offset + 2]) << 8) | digest[offset + 3];
  // The limit of 9 digits keeps this product, at most 1,000,000,000, within 32 bits.
  std::uint32_t modulus = 1;
  for (int i = 0; i < digits; ++i) modulus *= 10;
  std::string code = std::to_string(value % modulus);
  // The remainder has at most `digits` digits, so the subtraction cannot go below zero; 1234 at
  // six digits becomes "001234".
  code.insert(0, static_cast<std::size_t>(digits) - code.size(), '0');
  return code;
}

TotpResult generateTotp(ByteView key, std::int64_t nowMs, const TotpOptions& options) {
  const std::uint64_t period = options.period.value_or(kDefaultTotpPeriod);
  const int digits = options.digits.value_or(kDefaultTotpDigits);
  if (options.algorithm && !isSha1AlgorithmName(*options.algorithm))
    throw Error(kUnsupportedTotpAlgorithmCode, kOnlySha1Supported);
  if (key.empty()) throw Error(kInvalidTotpSecretCode, kTotpSecretEmpty);
  if (period == 0 || period > kMaxTotpPeriod) throw Error(kInvalidTotpSettingsCode, "Invalid TOTP period.");
  if (digits < kMinTotpDigits || digits > kMaxTotpDigits)
    throw Error(kInvalidTotpSettingsCode, "Invalid TOTP digit count.");

  const std::int64_t seconds = floorDiv(nowMs, 1000);
  const auto step = static_cast<std::int64_t>(period);
  TotpResult result;
  result.counter = floorDiv(seconds, step);
  // A negative counter goes out as its two's complement, as the page's 32-bit halves write it.
  result.code = generateHotp(key, static_cast<std::uint64_t>(result.counter), digits);
  // With period 30, second 59 is step 1 with 1 second left, and second 60 is step 2 with 30 left.
  result.secondsRemaining = period - static_cast<std::uint64_t>(seconds - result.counter * step);
  return result;
}

TotpResult generateTotpFromBase32(std::string_view secret, std::int64_t nowMs, const TotpOptions& options) {
  if (options.algorithm && !isSha1AlgorithmName(*options.algorithm))
    throw Error(kUnsupportedTotpAlgorithmCode, kOnlySha1Supported);
  Bytes key = decodeBase32(secret);
  Wiped wipeKey{key};
  return generateTotp(key, nowMs, options);
}

std::int64_t currentTimeMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace obx::core::otp
