// Feeds arbitrary text to the otpauth link reader and to the editor step built on it. Every text is
// either read into a secret and settings in range, or refused with a coded error; a refusal leaves
// the editor's payload as it was, and an applied link stores only values other than the defaults.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "core/otp/otpauth.h"
#include "core/otp/totp.h"
#include "core/otp/totp_settings.h"
#include "core/util/error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace obx::core::otp;
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)urlQueryParameters(text);
  const nlohmann::json payload = {{"totpSecret", "OLD"}, {"totpPeriod", "60"}};
  try {
    const OtpauthParams params = parseOtpauthUrl(text);
    if (params.secret.empty()) std::abort();
    if (params.period && (*params.period == 0 || *params.period > kMaxTotpPeriod)) std::abort();
    if (params.digits && (*params.digits < kMinTotpDigits || *params.digits > kMaxTotpDigits)) std::abort();
    const OtpauthApplied applied = applyOtpauthPaste(payload, {"totpPeriod"}, "totpSecret", text);
    if (applied.payload.at("totpSecret") != params.secret) std::abort();
    const TotpSettings settings = readTotpSettings(applied.payload);
    if (settings.period != params.period.value_or(kDefaultTotpPeriod)) std::abort();
    if (settings.digits != params.digits.value_or(kDefaultTotpDigits)) std::abort();
  } catch (const obx::core::Error& error) {
    if (error.code() != kInvalidOtpauthUrlCode && error.code() != kUnsupportedTotpAlgorithmCode) std::abort();
  }
  return 0;
}
