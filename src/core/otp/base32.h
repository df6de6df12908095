// Base32 (RFC 4648 alphabet) as authenticator secrets are written: people paste them in lower case,
// in groups split by spaces and with "=" padding, so the decoder takes all of that and drops bits
// that do not fill a byte. The encoder writes the canonical form (upper case, no padding).
#pragma once

#include <string>
#include <string_view>

#include "core/util/bytes.h"

namespace obx::core::otp {

inline constexpr const char* kInvalidTotpSecretCode = "invalid_totp_secret";
inline constexpr const char* kTotpSecretEmpty = "TOTP secret is empty";
inline constexpr const char* kTotpSecretInvalidCharacters = "TOTP secret contains invalid Base32 characters";

// Every white-space character and every "=" is dropped and letters are read in either case. Throws
// core::Error (code kInvalidTotpSecretCode) with kTotpSecretEmpty when nothing is left and
// kTotpSecretInvalidCharacters for any other character (so also 0, 1, 8, 9 and non-ASCII letters).
// A single character decodes to no byte: that is not an error here.
Bytes decodeBase32(std::string_view text);

std::string encodeBase32(ByteView bytes);

}  // namespace obx::core::otp
