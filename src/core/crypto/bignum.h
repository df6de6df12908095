// Modular arithmetic on big-endian unsigned integers (OpenSSL BN), for key encodings such as
// point decompression and reducing derived bytes to a scalar. Results are written big-endian,
// left-padded with zeros to `width` bytes (CryptoError when they do not fit). Not constant time.
#pragma once

#include <cstddef>

#include "core/util/bytes.h"

namespace obx::core::crypto::bignum {

Bytes modReduce(ByteView value, ByteView modulus, std::size_t width);
Bytes modAdd(ByteView a, ByteView b, ByteView modulus, std::size_t width);
Bytes modSub(ByteView a, ByteView b, ByteView modulus, std::size_t width);
Bytes modMul(ByteView a, ByteView b, ByteView modulus, std::size_t width);
Bytes modExp(ByteView base, ByteView exponent, ByteView modulus, std::size_t width);

}  // namespace obx::core::crypto::bignum
