// Secrets of shares: generated passphrases and out-of-band codes with their length rules, and the
// throttle every passphrase or key attempt passes through.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace obx::core::sharing {

inline constexpr const char* kTooManyAttemptsCode = "too_many_attempts";
inline constexpr std::uint32_t kSharePassphrasePbkdf2Iterations = 100000;  // SHARE_PASSPHRASE_PBKDF2_ITERATIONS

// passphrase: 16 characters generated, 12 to 64 accepted, letters, digits and ! @ # $ % ^ & * - _ = +
// oob: 8 generated, 6 to 64 accepted, 2-9 and the upper-case letters without I, L, O and U
enum class SecretKind { Passphrase, Oob };

inline constexpr std::string_view kPassphraseAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@#$%^&*-_=+";
inline constexpr std::string_view kOobAlphabet = "23456789ABCDEFGHJKMNPQRSTVWXYZ";

// Fills the span with random bytes: the CSPRNG in the program, a script in tests.
using RandomFill = std::function<void(std::span<std::uint8_t>)>;

// Each character from one byte: bytes at or above 256 - (256 mod alphabet size) are drawn again,
// the others taken modulo the size, so no character is favoured.
std::string generateSharePassphrase(SecretKind kind, const RandomFill& random);
std::string generateSharePassphrase(SecretKind kind);

std::size_t generatedPassphraseLength(SecretKind kind);
std::size_t minPassphraseLength(SecretKind kind);
std::size_t maxPassphraseLength(SecretKind kind);
// Length in UTF-16 code units, as the page counts it.
bool isSharePassphraseLengthValid(std::string_view text, SecretKind kind);
bool isPassphraseNonEmpty(std::string_view text);

// Five failed attempts in a row lock every attempt for 30 seconds. Kept in memory by its owner
// (the engine), on the owner's clock; a restart forgets it.
class PassphraseAttemptThrottle {
 public:
  using Clock = std::function<std::int64_t()>;  // milliseconds since the Unix epoch
  static constexpr int kMaxFailures = 5;
  static constexpr std::int64_t kLockoutMs = 30000;

  explicit PassphraseAttemptThrottle(Clock now) : now_(std::move(now)) {}

  // "Too many attempts. Wait {n}s and try again." (code too_many_attempts) while locked out, n the
  // remaining whole seconds rounded up.
  void assertPassphraseAttemptAllowed() const;
  void recordPassphraseFailure();
  void resetPassphraseAttempts();

  // One attempt: checked first; a throw of `attempt` counts as a failure and passes on, a return
  // clears the count.
  template <typename Attempt>
  auto attempt(Attempt&& run) -> decltype(run()) {
    assertPassphraseAttemptAllowed();
    try {
      auto result = run();
      resetPassphraseAttempts();
      return result;
    } catch (...) {
      recordPassphraseFailure();
      throw;
    }
  }

 private:
  Clock now_;
  int failures_ = 0;
  std::int64_t lockedUntil_ = 0;
};

}  // namespace obx::core::sharing
