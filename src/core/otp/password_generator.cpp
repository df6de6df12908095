/*
 * Fills a buffer from the random source, turns the accepted bytes into characters and asks again
 * for the shortfall until the password is complete.
 */
#include "core/otp/password_generator.h"

#include <vector>

#include "core/crypto/crypto.h"
#include "core/util/error.h"

namespace obx::core::otp {

namespace {

constexpr unsigned kAcceptedBytes = 3 * kPasswordAlphabet.size();  // 222
// A limit above 256 would accept every byte, and the modulo would become uneven again.
static_assert(kPasswordAlphabet.size() == 74 && kAcceptedBytes <= 256);

}  // namespace

std::string generateFieldPassword(int length) { return generateFieldPassword(length, crypto::fillRandom); }

std::string generateFieldPassword(int length, const RandomFill& random) {
  if (length < kMinPasswordLength || length > kMaxPasswordLength)
    throw Error(kInvalidPasswordLengthCode, kInvalidPasswordLength);
  std::string password;
  // The string never outgrows this, so no reallocation leaves a partial password behind on the
  // heap.
  password.reserve(static_cast<std::size_t>(length));
  std::vector<std::uint8_t> bytes;
  while (password.size() < static_cast<std::size_t>(length)) {
    // Draw as many bytes as characters are still missing; a rejected byte costs one more round.
    bytes.resize(static_cast<std::size_t>(length) - password.size());
    random(bytes);
    for (std::uint8_t byte : bytes)
      if (byte < kAcceptedBytes) password.push_back(kPasswordAlphabet[byte % kPasswordAlphabet.size()]);
  }
  crypto::wipe(bytes);
  return password;
}

}  // namespace obx::core::otp
