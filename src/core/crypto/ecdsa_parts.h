// ECDSA P-256 / SHA-256 over the concatenation of several parts, hashed one after another, so that a
// signed text of many MiB (a sync envelope's ciphertext) need not be joined to its header first.
// Signatures are 64 bytes r‖s, the same as `ecdsaP256Sign`'s over the joined text.
#pragma once

#include <initializer_list>

#include "core/crypto/keys.h"

namespace obx::core::crypto {

Bytes ecdsaP256SignParts(const PrivateKey& key, std::initializer_list<ByteView> parts);
// False for a wrong signature, one that is not 64 bytes, or a key of another algorithm.
bool ecdsaP256VerifyParts(const PublicKey& key, std::initializer_list<ByteView> parts, ByteView signature);

}  // namespace obx::core::crypto
