/*
 * Generates share secrets by drawing random bytes over the alphabet of their kind, checks typed
 * ones against that kind's length limits, and keeps the throttle's failure count and lockout time.
 * The throttle expects a check before each attempt and then either a recorded failure or a reset,
 * as the header's attempt template does.
 */
#include "core/sharing/share_secrets.h"

#include <fmt/format.h>

#include <vector>

#include "core/crypto/crypto.h"
#include "core/util/encoding.h"
#include "core/util/error.h"

namespace obx::core::sharing {

namespace {

std::string_view alphabetOf(SecretKind kind) { return kind == SecretKind::Passphrase ? kPassphraseAlphabet : kOobAlphabet; }

}  // namespace

std::size_t generatedPassphraseLength(SecretKind kind) { return kind == SecretKind::Passphrase ? 16 : 8; }
std::size_t minPassphraseLength(SecretKind kind) { return kind == SecretKind::Passphrase ? 12 : 6; }
std::size_t maxPassphraseLength(SecretKind) { return 64; }

std::string generateSharePassphrase(SecretKind kind) { return generateSharePassphrase(kind, crypto::fillRandom); }

std::string generateSharePassphrase(SecretKind kind, const RandomFill& random) {
  const std::string_view alphabet = alphabetOf(kind);
  // The passphrase alphabet has 74 characters: 256 - 34 = 222, so bytes 222 to 255 are drawn
  // again. The 30 of the codes give 240.
  const unsigned accepted = 256 - (256 % alphabet.size());
  const std::size_t length = generatedPassphraseLength(kind);
  std::string out;
  out.reserve(length);
  std::vector<std::uint8_t> bytes;
  while (out.size() < length) {
    // Asks only for the characters still lacking after rejected bytes.
    bytes.resize(length - out.size());
    random(bytes);
    for (std::uint8_t byte : bytes)
      if (byte < accepted) out.push_back(alphabet[byte % alphabet.size()]);
  }
  crypto::wipe(bytes);
  return out;
}

bool isSharePassphraseLengthValid(std::string_view text, SecretKind kind) {
  const std::size_t length = util::utf8ToUtf16(util::sanitizeUtf8(text)).size();
  return length >= minPassphraseLength(kind) && length <= maxPassphraseLength(kind);
}

bool isPassphraseNonEmpty(std::string_view text) { return !util::trimJsWhiteSpace(text).empty(); }

void PassphraseAttemptThrottle::assertPassphraseAttemptAllowed() const {
  const std::int64_t remaining = lockedUntil_ - now_();
  if (remaining <= 0) return;
  // Adding 999 rounds up: 1 ms left reads as 1s, 29001 ms as 30s.
  throw Error(kTooManyAttemptsCode, fmt::format("Too many attempts. Wait {}s and try again.", (remaining + 999) / 1000));
}

void PassphraseAttemptThrottle::recordPassphraseFailure() {
  if (++failures_ >= kMaxFailures) {
    lockedUntil_ = now_() + kLockoutMs;
    // The count restarts with the lockout, so another five failures are needed to lock again.
    failures_ = 0;
  }
}

void PassphraseAttemptThrottle::resetPassphraseAttempts() {
  failures_ = 0;
  lockedUntil_ = 0;
}

}  // namespace obx::core::sharing
