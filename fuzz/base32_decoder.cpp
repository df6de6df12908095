// Feeds arbitrary text to the authenticator-secret decoder. It must answer every text with bytes or
// its coded refusal; bytes it reads must come back from their canonical form, and a code computed
// from them must have the asked length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/otp/base32.h"
#include "core/otp/totp.h"
#include "core/util/error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace obx::core::otp;
  const std::string text(reinterpret_cast<const char*>(data), size);
  obx::Bytes bytes;
  try {
    bytes = decodeBase32(text);
  } catch (const obx::core::Error& error) {
    if (error.code() != kInvalidTotpSecretCode) std::abort();
    return 0;
  }
  if (!bytes.empty()) {
    if (decodeBase32(encodeBase32(bytes)) != bytes) std::abort();
    const int digits = 6 + static_cast<int>(size % 3);
    if (generateTotp(bytes, static_cast<std::int64_t>(size) * 1000, {.digits = digits}).code.size() !=
        static_cast<std::size_t>(digits))
      std::abort();
  }
  return 0;
}
