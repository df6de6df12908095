// Cheaper password derivations for tests whose point is not the derivation itself: while a
// PasswordKdfCostForTests lives, every derivePasswordBits of the process runs the PBKDF2 iterations it
// was given instead of kPbkdf2Iterations, which comes back when the last one goes (in whatever order
// they go). A vault made under a lowered count opens only under the same count, so only tests that
// make and open their vaults within one process may use it; tests of the derivation, its vectors and
// anything read from outside (web crypto, files from other programs) keep the real count. The program
// never makes one.
#pragma once

#include <cstdint>

namespace obx::core::keys {

// 1,000 iterations: a derivation costs milliseconds under the sanitizers instead of a third of a second.
inline constexpr std::uint32_t kTestPbkdf2Iterations = 1000;

class PasswordKdfCostForTests {
 public:
  // Throws Error for 0 iterations, and for a count other than the one that living ones have set.
  explicit PasswordKdfCostForTests(std::uint32_t iterations = kTestPbkdf2Iterations);
  ~PasswordKdfCostForTests();
  PasswordKdfCostForTests(const PasswordKdfCostForTests&) = delete;
  PasswordKdfCostForTests& operator=(const PasswordKdfCostForTests&) = delete;
};

}  // namespace obx::core::keys
