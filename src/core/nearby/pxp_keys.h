// The nearby session's key schedule. HKDF is HMAC-SHA-256 (RFC 5869) with Extract and Expand kept
// apart, because the bootstrap link keys and the session keys expand one pseudo-random key many
// times. Labels live under "obx:pxp:v2/"; those that end in a zero byte say so below.
//
//   bootstrapHash   = SHA-256("obx:pxp:v2/bootstrap" 0 || 87 wire bytes)           (bootstrap.h)
//   link prk        = Extract(bootstrapHash, bootstrap authenticator)
//   link i2r / r2i  = Expand(link prk, "obx:pxp:v2/audio/bootstrap/i2r|r2i" || attempt u16 LE, 32)
//   session prk     = Extract(bootstrapHash, X25519 shared secret)
//   helloKey/ackKey = Expand(session prk, "obx:pxp:v2/confirm/hello" | ".../confirm/ack", 32)
//   HELLO tag       = HMAC(helloKey, bootstrapHash || HELLO header || HELLO core)[0..16)
//   ACK tag         = HMAC(ackKey, bootstrapHash || HELLO frame || ACK header || ACK core)[0..16)
//   transcriptHash  = SHA-256("obx:pxp:v2/transcript" 0 || wire || HELLO frame || ACK frame)
//   traffic         = Expand(session prk, label 0 || transcriptHash, n) for the AES-GCM keys (32),
//                     the audio link keys "obx:pxp:v2/i2r|r2i/audio" (32) and the nonce prefixes (4)
//   nonce           = direction's prefix || sequence u64 BE
//   additional data = "obx:pxp:v2/frame" 0 || transcriptHash || 14-byte frame header
#pragma once

#include <cstdint>

#include "core/crypto/keys.h"
#include "core/crypto/secret_bytes.h"
#include "core/util/bytes.h"

namespace obx::core::nearby {

crypto::SecretBytes pxpHkdfExtract(ByteView salt, ByteView ikm);
// `length` 1..8,160, else "Invalid HKDF output length." (crypto_failed).
crypto::SecretBytes pxpHkdfExpand(ByteView prk, ByteView info, std::size_t length);

struct PxpLinkKeys {
  crypto::SecretBytes i2r;
  crypto::SecretBytes r2i;
};
// Keys that authenticate HELLO and ACK bursts on the audio link, before any agreement.
PxpLinkKeys pxpBootstrapLinkKeys(ByteView bootstrapHash, ByteView bootstrapAuthenticator,
                                 std::uint16_t attempt);

// X25519 with the checks of the session: a peer key of 32 non-zero bytes (invalid_pubkey) and a
// shared secret of 32 non-zero bytes (invalid_shared_secret).
crypto::SecretBytes pxpX25519(const crypto::PrivateKey& own, ByteView peerPublicKey);
// A fresh key pair's public half, checked to be 32 bytes (keygen_failed).
Bytes pxpPublicKeyBytes(const crypto::PrivateKey& keyPair);

crypto::SecretBytes pxpSessionPrk(ByteView bootstrapHash, ByteView sharedSecret);
crypto::SecretBytes pxpHelloKey(ByteView sessionPrk);
crypto::SecretBytes pxpAckKey(ByteView sessionPrk);
Bytes pxpHelloTag(ByteView helloKey, ByteView bootstrapHash, ByteView helloCore);
Bytes pxpAckTag(ByteView ackKey, ByteView bootstrapHash, ByteView helloFrame, ByteView ackCore);
Bytes pxpTranscriptHash(ByteView bootstrapWire, ByteView helloFrame, ByteView ackFrame);

struct PxpTrafficMaterial {
  crypto::SecretBytes i2rKey;
  crypto::SecretBytes r2iKey;
  crypto::SecretBytes i2rAudioKey;
  crypto::SecretBytes r2iAudioKey;
  Bytes i2rNoncePrefix;
  Bytes r2iNoncePrefix;
};
PxpTrafficMaterial pxpTrafficMaterial(ByteView sessionPrk, ByteView transcriptHash);

Bytes pxpFrameNonce(ByteView noncePrefix, std::uint64_t sequence);
Bytes pxpFrameAad(ByteView transcriptHash, ByteView frameHeader);

}  // namespace obx::core::nearby
