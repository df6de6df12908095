/*
 * Does modular arithmetic on big-endian byte strings by converting them to OpenSSL numbers,
 * running one BN call and writing the result back at a fixed width. The two-operand functions
 * share one template and differ in the BN function they pass, while modReduce has its own body
 * because BN_nnmod takes one operand less. Nothing is kept between calls.
 */
#include "core/crypto/bignum.h"

#include <memory>

#include <openssl/bn.h>

#include "core/crypto/crypto.h"

namespace obx::core::crypto::bignum {
namespace {

// BN_clear_free zeroes the number before freeing it, so values do not linger in freed memory.
struct BnFree {
  void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
struct CtxFree {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Ctx = std::unique_ptr<BN_CTX, CtxFree>;

Bn fromBytes(ByteView bytes) {
  Bn bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  if (!bn) throw CryptoError("Big number allocation failed.");
  return bn;
}

Bn fresh() {
  Bn bn(BN_new());
  if (!bn) throw CryptoError("Big number allocation failed.");
  return bn;
}

Ctx context() {
  Ctx ctx(BN_CTX_new());
  if (!ctx) throw CryptoError("Big number allocation failed.");
  return ctx;
}

Bytes toBytes(const BIGNUM* bn, std::size_t width) {
  Bytes out(width);
  // Returns -1 when the number needs more than width bytes: 256 fails with width 1 and gives 01 00
  // with width 2.
  if (BN_bn2binpad(bn, out.data(), static_cast<int>(width)) < 0) throw CryptoError("Big number does not fit.");
  return out;
}

Bn checkedModulus(ByteView modulus) {
  Bn m = fromBytes(modulus);
  if (BN_is_zero(m.get())) throw CryptoError("Modulus must not be zero.");
  return m;
}

// op takes the result, two operands, the modulus and a context, and returns 1 on success.
// BN_mod_exp fits this too, with the exponent as second operand.
template <typename Op>
Bytes binary(ByteView a, ByteView b, ByteView modulus, std::size_t width, Op op) {
  Bn x = fromBytes(a), y = fromBytes(b), m = checkedModulus(modulus), r = fresh();
  Ctx ctx = context();
  if (op(r.get(), x.get(), y.get(), m.get(), ctx.get()) != 1) throw CryptoError("Big number operation failed.");
  return toBytes(r.get(), width);
}

}  // namespace

Bytes modReduce(ByteView value, ByteView modulus, std::size_t width) {
  Bn x = fromBytes(value), m = checkedModulus(modulus), r = fresh();
  Ctx ctx = context();
  if (BN_nnmod(r.get(), x.get(), m.get(), ctx.get()) != 1) throw CryptoError("Big number operation failed.");
  return toBytes(r.get(), width);
}

Bytes modAdd(ByteView a, ByteView b, ByteView modulus, std::size_t width) { return binary(a, b, modulus, width, BN_mod_add); }
Bytes modSub(ByteView a, ByteView b, ByteView modulus, std::size_t width) { return binary(a, b, modulus, width, BN_mod_sub); }
Bytes modMul(ByteView a, ByteView b, ByteView modulus, std::size_t width) { return binary(a, b, modulus, width, BN_mod_mul); }
Bytes modExp(ByteView base, ByteView exponent, ByteView modulus, std::size_t width) {
  return binary(base, exponent, modulus, width, BN_mod_exp);
}

}  // namespace obx::core::crypto::bignum
