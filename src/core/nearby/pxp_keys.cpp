/*
 * Derives the keys, tags, nonces and additional data of a nearby session from the bootstrap hash
 * and secrets. Link keys come first and need only the bootstrap values. The X25519 secret then
 * gives the session key, which yields the HELLO and ACK confirmation keys. Traffic material comes
 * last, because its transcript hash covers both finished handshake frames. The functions keep no
 * state, so both sides must pass identical bytes in the same order to get matching results.
 */
#include "core/nearby/pxp_keys.h"

#include <algorithm>
#include <string_view>

#include "core/crypto/crypto.h"
#include "core/nearby/pxp_error.h"
#include "core/nearby/pxp_frame.h"

namespace obx::core::nearby {

namespace {

using crypto::SecretBytes;

// The block counter is a single byte starting at 1, which allows 255 blocks of 32 bytes.
constexpr std::size_t kMaxHkdfOutput = 255 * 32;
constexpr std::size_t kHandshakeTagBytes = 16;
// The explicit length keeps the final zero byte: 21 characters plus the zero make 22. Built from
// the pointer alone, the view would stop before it. Change the text and the length together.
constexpr std::string_view kTranscriptLabel{"obx:pxp:v2/transcript\0", 22};
constexpr std::string_view kFrameLabel{"obx:pxp:v2/frame\0", 17};
constexpr std::string_view kHelloConfirmLabel = "obx:pxp:v2/confirm/hello";
constexpr std::string_view kAckConfirmLabel = "obx:pxp:v2/confirm/ack";
constexpr std::string_view kLinkI2rLabel = "obx:pxp:v2/audio/bootstrap/i2r";
constexpr std::string_view kLinkR2iLabel = "obx:pxp:v2/audio/bootstrap/r2i";

// Adds no separators or lengths between the parts, so their order and sizes are part of what gets
// hashed or authenticated.
Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Also true for empty input, so callers test the size as well.
bool isAllZero(ByteView bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

Bytes truncatedTag(ByteView key, ByteView data) {
  Bytes mac = crypto::hmacSha256(key, data);
  mac.resize(kHandshakeTagBytes);
  return mac;
}

// Adds the zero byte that ends the label, so labels are passed here without one. The transcript
// hash in the info ties each result to this particular handshake.
SecretBytes expandTraffic(ByteView prk, std::string_view label, ByteView transcriptHash, std::size_t length) {
  Bytes info(label.begin(), label.end());
  info.push_back(0);
  info.insert(info.end(), transcriptHash.begin(), transcriptHash.end());
  return pxpHkdfExpand(prk, info, length);
}

Bytes linkInfo(std::string_view label, std::uint16_t attempt) {
  Bytes info(label.begin(), label.end());
  // Low byte first: attempt 513 (0x0201) appends 1, then 2.
  info.push_back(static_cast<std::uint8_t>(attempt));
  info.push_back(static_cast<std::uint8_t>(attempt >> 8));
  return info;
}

}  // namespace

// The salt is the HMAC key and the input secret is the message; swapping them gives another key.
// The plain buffer is wiped once the result has been built from it.
SecretBytes pxpHkdfExtract(ByteView salt, ByteView ikm) {
  Bytes prk = crypto::hmacSha256(salt, ikm);
  SecretBytes out(prk);
  crypto::wipe(prk);
  return out;
}

SecretBytes pxpHkdfExpand(ByteView prk, ByteView info, std::size_t length) {
  if (length < 1 || length > kMaxHkdfOutput) throw pxpError("crypto_failed", "Invalid HKDF output length.");
  SecretBytes out(length);
  Bytes block;
  std::size_t written = 0;
  // Each block is the HMAC of the previous block, the info and the counter; the first has no
  // previous block. A length of 40 takes 32 bytes from block 1 and 8 from block 2. At the maximum
  // length the loop ends after block 255, before a wrapped counter could be used.
  for (std::uint8_t counter = 1; written < length; ++counter) {
    Bytes input = block;
    input.insert(input.end(), info.begin(), info.end());
    input.push_back(counter);
    // The old block is already copied into the input, so it can be wiped before being replaced.
    crypto::wipe(block);
    block = crypto::hmacSha256(prk, input);
    crypto::wipe(input);
    const std::size_t take = std::min(block.size(), length - written);
    std::copy_n(block.begin(), take, out.data() + written);
    written += take;
  }
  crypto::wipe(block);
  return out;
}

// One extracted key is expanded twice, so each direction has its own link key. The attempt number
// is part of the info, so a new attempt changes both keys.
PxpLinkKeys pxpBootstrapLinkKeys(ByteView bootstrapHash, ByteView bootstrapAuthenticator,
                                 std::uint16_t attempt) {
  if (bootstrapAuthenticator.size() != 16)
    throw pxpError("crypto_failed", "Invalid bootstrap authenticator.");
  const SecretBytes prk = pxpHkdfExtract(bootstrapHash, bootstrapAuthenticator);
  return PxpLinkKeys{pxpHkdfExpand(prk, linkInfo(kLinkI2rLabel, attempt), 32),
                     pxpHkdfExpand(prk, linkInfo(kLinkR2iLabel, attempt), 32)};
}

SecretBytes pxpX25519(const crypto::PrivateKey& own, ByteView peerPublicKey) {
  // Checked outside the try block, so a malformed peer key keeps its own code instead of becoming
  // invalid_shared_secret.
  if (peerPublicKey.size() != 32 || isAllZero(peerPublicKey))
    throw pxpError("invalid_pubkey", "X25519 public key must be 32 non-zero bytes.");
  SecretBytes shared;
  try {
    shared = crypto::x25519(own, crypto::PublicKey::fromRaw(crypto::KeyAlgorithm::X25519, peerPublicKey));
  } catch (const std::exception&) {
    throw pxpError("invalid_shared_secret", "PXP key agreement failed.");
  }
  // Some non-zero peer keys of low order still lead to an all-zero secret, which the check on the
  // input cannot catch.
  if (shared.size() != 32 || isAllZero(shared))
    throw pxpError("invalid_shared_secret", "X25519 produced an invalid shared secret.");
  return shared;
}

Bytes pxpPublicKeyBytes(const crypto::PrivateKey& keyPair) {
  Bytes raw = keyPair.publicKey().raw();
  if (raw.size() != 32) throw pxpError("keygen_failed", "Invalid X25519 public key.");
  return raw;
}

SecretBytes pxpSessionPrk(ByteView bootstrapHash, ByteView sharedSecret) {
  return pxpHkdfExtract(bootstrapHash, sharedSecret);
}

SecretBytes pxpHelloKey(ByteView sessionPrk) {
  return pxpHkdfExpand(sessionPrk, asBytes(kHelloConfirmLabel), 32);
}

SecretBytes pxpAckKey(ByteView sessionPrk) {
  return pxpHkdfExpand(sessionPrk, asBytes(kAckConfirmLabel), 32);
}

Bytes pxpHelloTag(ByteView helloKey, ByteView bootstrapHash, ByteView helloCore) {
  // The header states the full 66-byte payload, including the tag still being computed, so the tag
  // covers the header exactly as it is sent.
  const Bytes header = encodePxpFrameHeader(PxpFrameType::Hello, 0, kPxpHelloPayloadBytes);
  return truncatedTag(helloKey, concat({bootstrapHash, header, helloCore}));
}

Bytes pxpAckTag(ByteView ackKey, ByteView bootstrapHash, ByteView helloFrame, ByteView ackCore) {
  const Bytes header = encodePxpFrameHeader(PxpFrameType::Ack, 0, kPxpAckPayloadBytes);
  // Takes the whole HELLO frame with its tag, so an ACK is valid only for the HELLO it answers.
  return truncatedTag(ackKey, concat({bootstrapHash, helloFrame, header, ackCore}));
}

Bytes pxpTranscriptHash(ByteView bootstrapWire, ByteView helloFrame, ByteView ackFrame) {
  return crypto::sha256(concat({asBytes(kTranscriptLabel), bootstrapWire, helloFrame, ackFrame}));
}

PxpTrafficMaterial pxpTrafficMaterial(ByteView sessionPrk, ByteView transcriptHash) {
  PxpTrafficMaterial m;
  m.i2rKey = expandTraffic(sessionPrk, "obx:pxp:v2/i2r/aesgcm", transcriptHash, 32);
  m.r2iKey = expandTraffic(sessionPrk, "obx:pxp:v2/r2i/aesgcm", transcriptHash, 32);
  m.i2rAudioKey = expandTraffic(sessionPrk, "obx:pxp:v2/i2r/audio", transcriptHash, 32);
  m.r2iAudioKey = expandTraffic(sessionPrk, "obx:pxp:v2/r2i/audio", transcriptHash, 32);
  // Four prefix bytes and the eight sequence bytes make the 12-byte nonce used with AES-GCM.
  const SecretBytes i2rNonce = expandTraffic(sessionPrk, "obx:pxp:v2/i2r/nonce", transcriptHash, 4);
  const SecretBytes r2iNonce = expandTraffic(sessionPrk, "obx:pxp:v2/r2i/nonce", transcriptHash, 4);
  m.i2rNoncePrefix.assign(i2rNonce.view().begin(), i2rNonce.view().end());
  m.r2iNoncePrefix.assign(r2iNonce.view().begin(), r2iNonce.view().end());
  return m;
}

// Sequence 258 appends six zero bytes, then 1 and 2. A sequence must not be used twice with one
// direction's key, because AES-GCM breaks when a nonce repeats.
Bytes pxpFrameNonce(ByteView noncePrefix, std::uint64_t sequence) {
  Bytes nonce(noncePrefix.begin(), noncePrefix.end());
  for (int i = 7; i >= 0; --i) nonce.push_back(static_cast<std::uint8_t>(sequence >> (8 * i)));
  return nonce;
}

// Authenticates the cleartext header along with the payload, so a changed type, sequence or length
// makes decryption fail.
Bytes pxpFrameAad(ByteView transcriptHash, ByteView frameHeader) {
  return concat({asBytes(kFrameLabel), transcriptHash, frameHeader});
}

}  // namespace obx::core::nearby
