// Verification of detached minisign signatures (Ed25519), as releases are signed:
//
//   public-key file:  "untrusted comment: ..." line, then Base64 of  "Ed" | key id (8) | key (32)
//   signature file:   "untrusted comment: ..." line,
//                     Base64 of  "Ed" or "ED" | key id (8) | signature (64),
//                     "trusted comment: <text>" line,
//                     Base64 of  global signature (64)
//
// "Ed" signs the data itself, "ED" its BLAKE2b-512 digest. The global signature signs the signature
// followed by the trusted comment's text, so the comment cannot be swapped. Both files travel as
// Base64 of their whole text (the configuration's "pubkey", the release manifest's "signature").
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/util/bytes.h"
#include "core/util/result.h"

namespace obx::host::updater {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> keyId{};
  std::array<std::uint8_t, 32> key{};
};

// `encodedFile` is Base64 of the public-key file's text.
Result<MinisignPublicKey> parseMinisignPublicKey(std::string_view encodedFile);

// `encodedSignature` is Base64 of the signature file's text. Success means both signatures verify.
Result<void> verifyMinisign(const MinisignPublicKey& key, std::string_view encodedSignature, ByteView data);

}  // namespace obx::host::updater
