/*
 * Turns a payload into a sealed byte envelope and reads it back. Sealing writes a header, then the
 * inner field, then an optional signature block; parsing walks the same order, and opening,
 * verifying and the IV lookup all start from its result. The signature covers the header and the
 * uncompressed payload, so sealing signs before it compresses and encrypts, and a reader of an
 * encrypted box must open it before it can verify. Sealing and opening use the cipher and key
 * derivations of the provider passed in, and no state is kept between calls beyond the default
 * provider, built once.
 */
#include "core/codec/cbf_box.h"

#include <fmt/format.h>

#include <array>

#include "core/codec/zstd_reader.h"
#include "core/codec/zstd_writer.h"

namespace obx::core::codec {
namespace {

// Marks a standalone box. An embedded box starts directly with its flags byte, which the sealer
// writes as 0 to 3, so it cannot be mistaken for 'O' (0x4f).
constexpr std::array<std::uint8_t, 4> kMagic = {'O', 'B', 'X', 'X'};
constexpr std::uint8_t kBoxVersion = 1;
constexpr std::uint8_t kFlagEncrypted = 0x01;
constexpr std::uint8_t kFlagSigned = 0x02;
// Stored in the second byte of an encrypted inner field. A plain inner field has no such byte, so
// it cannot say that it is compressed.
constexpr std::uint8_t kEnvCompressed = 0x01;
constexpr std::uint8_t kCipherAesGcm = 1;
constexpr std::uint8_t kSigEcdsaP256 = 1;
// The salt is written without a length, so changing this number makes existing salted boxes
// unreadable.
constexpr std::size_t kSaltBytes = 16;
constexpr const char* kTruncated = "CbfBox header truncated.";

// Sealing and parsing both ask this whether salt bytes follow the key kind. If they disagreed, the
// fields after it would be read 16 bytes off.
bool hasSalt(std::uint8_t keyKind) {
  return keyKind == kKeyKindSharePassphrase || keyKind == kKeyKindTransportPassphrase;
}

// A fragment is the AES key itself, not input to a derivation, so its length is the one thing to
// check: 31 or 33 bytes throw with the caller's message.
crypto::SecretBytes fragmentKey(ByteView fragment, const char* message) {
  if (fragment.size() != crypto::kAesKeyBytes) throw CbfBoxError(message);
  return crypto::SecretBytes(fragment);
}

// Gives the same bytes as a plain inner field, e.g. aa bb cc becomes 00000003 aabbcc. Signing and
// verifying must share this encoding, or signatures over encrypted boxes stop matching.
Bytes lengthPrefixed(ByteView payload) {
  CbfWriter w;
  w.pushLengthPrefixedBytesU32(payload);
  return w.take();
}

// Compresses when the options ask for it and it pays; returns nothing otherwise.
std::optional<Bytes> maybeCompress(ByteView payload, CbfCompress mode) {
  if (mode == CbfCompress::Off) return std::nullopt;
  if (mode == CbfCompress::Auto && (payload.size() < 256 || looksRandom(payload))) return std::nullopt;
  Bytes packed;
  try {
    ZstdCompressOptions options;
    options.level = 1;
    packed = zstdCompress(payload, options);
  } catch (const std::exception& e) {
    // Library errors are rethrown as CbfBoxError, so callers of the sealer handle one type; the
    // fallback text keeps the message from being empty.
    const std::string message = e.what();
    throw CbfBoxError(message.empty() ? "zstd compression failed" : message);
  }
  // A result of equal length is dropped too: 300 bytes that pack to 300 are stored as they are,
  // with the compressed flag clear.
  if (packed.size() >= payload.size()) return std::nullopt;
  return packed;
}

}  // namespace

// The label enters in the second step alone, which is what gives the share and transport kinds
// different keys from the same passphrase and salt.
crypto::SecretBytes deriveBoxKeyFromPassphrase(std::string_view passphrase, ByteView salt, std::string_view label) {
  const crypto::SecretBytes bits = crypto::pbkdf2HmacSha256(asBytes(passphrase), salt, kBoxPbkdf2Iterations, 32);
  return crypto::hkdfSha256(bits, {}, asBytes(label), crypto::kAesKeyBytes);
}

// Built on the first call and shared from then on; the language makes that initialization safe
// across threads. To drop or replace a member, copy the struct and change the copy.
const CbfCrypto& createCbfCrypto() {
  static const CbfCrypto provider = [] {
    CbfCrypto p;
    p.aesGcmEncrypt = [](ByteView key, ByteView plaintext) { return crypto::aesGcmSeal(key, plaintext); };
    p.aesGcmDecrypt = [](ByteView key, ByteView iv, ByteView ciphertext) {
      return crypto::aesGcmDecrypt(key, iv, ciphertext);
    };
    p.deriveShareAgreementKeyFromPassphrase = [](std::string_view passphrase, ByteView salt) {
      return deriveBoxKeyFromPassphrase(passphrase, salt, kShareLinkLabel);
    };
    p.deriveTransportKeyFromPassphrase = [](std::string_view passphrase, ByteView salt) {
      return deriveBoxKeyFromPassphrase(passphrase, salt, kTransportLabel);
    };
    p.deriveShareAgreementKeyFromFragment = [](ByteView fragment) {
      return fragmentKey(fragment, "Share agreement fragment must be 32 bytes.");
    };
    p.deriveTransportKeyFromFragment = [](ByteView fragment) {
      return fragmentKey(fragment, "Transport fragment must be 32 bytes.");
    };
    p.signEcdsaP256 = [](const crypto::PrivateKey& key, ByteView data) { return crypto::ecdsaP256Sign(key, data); };
    p.verifyEcdsaP256 = [](const crypto::PublicKey& key, ByteView data, ByteView signature) {
      return crypto::ecdsaP256Verify(key, data, signature);
    };
    return p;
  }();
  return provider;
}

// Sums the squared distance of each byte value's count from an even spread. With 512 bytes the
// expected count is 2: one repeated byte scores 510*510/2 + 255*2 = 130560 and is not random,
// while evenly spread bytes score about 255 and pass under 320. Very short input says little,
// since a single byte also scores 255; the Auto mode therefore tests the length first.
bool looksRandom(ByteView payload) {
  const std::size_t n = std::min<std::size_t>(payload.size(), 512);
  if (n == 0) return false;
  std::array<std::size_t, 256> counts{};
  for (std::size_t i = 0; i < n; ++i) ++counts[payload[i]];
  const double expected = static_cast<double>(n) / 256.0;
  double chi = 0;
  for (auto c : counts) {
    const double d = static_cast<double>(c) - expected;
    chi += d * d / expected;
  }
  return chi < 320.0;
}

Bytes sealCbfBox(const CbfCrypto& provider, ByteView payload, const CbfSealOptions& options) {
  const std::uint8_t keyKind = options.keyKind;
  // A key kind other than none forces encryption even when `encrypt` is false.
  const bool encrypted = options.encrypt || keyKind != kKeyKindNone;

  CbfWriter header;
  if (!options.embedded) {
    header.pushBytes(kMagic);
    header.pushU8(kBoxVersion);
  }
  header.pushU8((encrypted ? kFlagEncrypted : 0) | (options.sign ? kFlagSigned : 0));
  header.pushU8(options.payloadKind);
  header.pushU8(keyKind);
  Bytes salt;
  if (hasSalt(keyKind)) {
    // A salt of another length is replaced without an error. A caller who passes a key already
    // derived from a passphrase must therefore give the exact 16-byte salt used, because the
    // opener derives from the salt in the header.
    salt = options.salt.size() == kSaltBytes ? options.salt : crypto::randomBytes(kSaltBytes);
    header.pushBytes(salt);
  }
  // Taken once and used for both the signature and the output, so the signed header is the written
  // header byte for byte.
  const Bytes headerBytes = header.take();

  Bytes signatureBlock;
  if (options.sign) {
    // The signed bytes are the header followed by the length-prefixed plaintext. For a plain box
    // these are exactly the bytes in front of the signature block; for an encrypted one they have
    // to be rebuilt from the opened payload.
    Bytes signedData = headerBytes;
    const Bytes plainInner = lengthPrefixed(payload);
    signedData.insert(signedData.end(), plainInner.begin(), plainInner.end());
    const Bytes signature = provider.signEcdsaP256(options.sign->signingKey, signedData);
    CbfWriter block;
    block.pushU8(kSigEcdsaP256);
    block.pushUtf8WithU16Len(options.sign->senderKeyDid);
    block.pushU16(signature.size());
    block.pushBytes(signature);
    signatureBlock = block.take();
  }

  CbfWriter box;
  box.reserve(headerBytes.size() + 18 + 4 + payload.size() + crypto::kAesGcmTagBytes + signatureBlock.size());
  box.pushBytes(headerBytes);
  if (encrypted) {
    // Owns the derived bytes while `key` merely views them, so it must stay alive until the
    // encryption call is done.
    std::optional<crypto::SecretBytes> derived;
    ByteView key;
    // A given key wins over a passphrase, even for the share passphrase kind. That kind is the one
    // for which a passphrase is turned into a key here; a transport passphrase has to be derived
    // by the caller.
    if (options.encryptionKey) {
      key = *options.encryptionKey;
    } else if (keyKind == kKeyKindSharePassphrase && options.passphrase) {
      derived = provider.deriveShareAgreementKeyFromPassphrase(*options.passphrase, salt);
      key = derived->view();
    } else if (keyKind == kKeyKindSharePassphrase) {
      throw CbfBoxError("passphrase required for share_agreement_passphrase seal.");
    } else {
      throw CbfBoxError("encryptionKey or passphrase required for encrypted seal.");
    }
    // Compression comes before encryption because ciphertext has no patterns left to compress.
    const std::optional<Bytes> packed = maybeCompress(payload, options.compress);
    const crypto::AesGcmSealed sealed = provider.aesGcmEncrypt(key, packed ? ByteView(*packed) : payload);
    box.pushU8(kCipherAesGcm);
    box.pushU8(packed ? kEnvCompressed : 0);
    box.pushBytes(sealed.iv);
    // The stored length counts the 16-byte tag as well: 3 payload bytes give 19.
    box.pushLengthPrefixedBytesU32(sealed.ciphertext);
  } else {
    box.pushLengthPrefixedBytesU32(payload);
  }
  box.pushBytes(signatureBlock);
  return box.take();
}

// Reads the layout without any key and checks neither tag nor signature. Bytes after the last
// field are ignored, so a box may be followed by other data.
CbfBoxHeader parseCbfBoxHeader(ByteView bytes, std::size_t start) {
  // A start equal to the size passes this test and leaves an empty view, which then fails at the
  // first byte read with the same message.
  if (start > bytes.size()) throw CbfBinaryError(kTruncated);
  const ByteView box = bytes.subspan(start);
  CbfBoxHeader h;
  std::size_t pos = 0;
  if (box.size() >= kMagic.size() && std::equal(kMagic.begin(), kMagic.end(), box.begin())) {
    h.standalone = true;
    const std::uint8_t version = byteAt(box, 4, kTruncated);
    if (version != kBoxVersion) throw CbfBoxError(fmt::format("Unsupported CbfBox version {}.", version));
    pos = 5;
  }
  h.boxFlags = byteAt(box, pos, kTruncated);
  h.payloadKind = byteAt(box, pos + 1, kTruncated);
  h.keyKind = byteAt(box, pos + 2, kTruncated);
  // The reader counts from the byte after the key kind, so pos + 3 is added back to get offsets
  // within the box. A standalone box with a salt has its inner field at 5 + 3 + 16 = 24.
  CbfReader r(box.subspan(pos + 3));
  if (hasSalt(h.keyKind)) {
    ByteView salt = r.readBytes(kSaltBytes);
    h.keyMaterial.assign(salt.begin(), salt.end());
  }
  const std::size_t innerStart = pos + 3 + r.position();
  // The flag selects the layout, not the key kind; an encrypted box of kind 0 parses and fails
  // later for want of a key.
  h.innerField.encrypted = (h.boxFlags & kFlagEncrypted) != 0;
  if (h.innerField.encrypted) {
    h.innerField.cipherSuite = r.readU8();
    if (h.innerField.cipherSuite != kCipherAesGcm)
      throw CbfBoxError(fmt::format("Unsupported cipherSuite {}.", h.innerField.cipherSuite));
    h.innerField.envFlags = r.readU8();
    h.innerField.iv = r.readBytes(crypto::kAesGcmIvBytes);
    h.innerField.data = r.readLengthPrefixedBytesU32();
  } else {
    h.innerField.data = r.readLengthPrefixedBytesU32();
  }
  const std::size_t innerEnd = pos + 3 + r.position();
  // Both views begin at the start of the box, magic included. The first stops before the inner
  // field, the second after it.
  h.signedHeaderPrefix = box.first(innerStart);
  h.signedBytes = box.first(innerEnd);
  if (h.boxFlags & kFlagSigned) {
    const std::uint8_t suite = r.readU8();
    if (suite != kSigEcdsaP256) throw CbfBoxError(fmt::format("Unsupported sigSuite {}.", suite));
    h.senderKeyDid = r.readUtf8WithU16Len();
    const std::uint16_t sigLen = r.readU16();
    ByteView sig = r.readBytes(sigLen);
    h.signature = Bytes(sig.begin(), sig.end());
  }
  return h;
}

// Consults just the option that belongs to the box's key kind, so callers may fill in several at
// once.
CbfOpened openCbfBox(const CbfCrypto& provider, ByteView bytes, const CbfOpenOptions& options) {
  const CbfBoxHeader h = parseCbfBoxHeader(bytes);
  CbfOpened out;
  out.payloadKind = h.payloadKind;
  out.senderKeyDid = h.senderKeyDid;
  if (!h.keyMaterial.empty()) out.salt = h.keyMaterial;
  // Plain payloads are copied out without looking at the keys or at maxPayloadBytes.
  if (!h.innerField.encrypted) {
    out.payloadBytes.assign(h.innerField.data.begin(), h.innerField.data.end());
    return out;
  }

  std::optional<crypto::SecretBytes> derived;
  std::optional<ByteView> key;
  switch (h.keyKind) {
    case kKeyKindNone:
      break;
    case kKeyKindSharePassphrase:
      if (options.passphrase) derived = provider.deriveShareAgreementKeyFromPassphrase(*options.passphrase, h.keyMaterial);
      break;
    case kKeyKindShareFragment:
      if (options.shareFragment) derived = provider.deriveShareAgreementKeyFromFragment(*options.shareFragment);
      break;
    case kKeyKindTransportPassphrase:
      // Calling an empty std::function would throw std::bad_function_call; testing the member
      // first leads to the missing key error instead. The share derivations are not tested, so a
      // provider must fill them.
      if (options.transportPassphrase && provider.deriveTransportKeyFromPassphrase)
        derived = provider.deriveTransportKeyFromPassphrase(*options.transportPassphrase, h.keyMaterial);
      break;
    case kKeyKindTransportFragment:
      if (options.transportFragment && provider.deriveTransportKeyFromFragment)
        derived = provider.deriveTransportKeyFromFragment(*options.transportFragment);
      break;
    case kKeyKindVaultKey:
      key = options.vaultKey;
      break;
    case kKeyKindItemCek:
      key = options.itemCek;
      break;
    default:
      throw CbfBoxError(fmt::format("Unsupported keyKind {}.", h.keyKind));
  }
  if (derived) key = derived->view();
  if (!key) throw CbfBoxError("Missing decryption key for CbfBox.");

  Bytes plain;
  // Key derivation stays outside this block so that a fragment of the wrong length keeps its own
  // message. A wrong key and a damaged ciphertext both end in the one below.
  try {
    plain = provider.aesGcmDecrypt(*key, h.innerField.iv, h.innerField.data);
  } catch (const std::exception&) {
    throw CbfBoxError("Could not decrypt CbfBox innerField.");
  }
  if (h.innerField.envFlags & kEnvCompressed) {
    try {
      ZstdDecompressOptions zo;
      zo.maxSize = options.maxPayloadBytes;
      out.payloadBytes = zstdDecompress(plain, zo);
    } catch (const std::exception&) {
      throw CbfBoxError("Could not decompress CbfBox innerField.");
    }
  } else {
    out.payloadBytes = std::move(plain);
  }
  return out;
}

// The result carries the sender's DID even when `valid` is false, so it proves nothing about the
// sender by itself.
CbfVerifyResult verifyCbfBoxSignature(const CbfCrypto& provider, ByteView bytes, const crypto::PublicKey& publicKey,
                                      std::optional<ByteView> uncompressedArtifact) {
  const CbfBoxHeader h = parseCbfBoxHeader(bytes);
  CbfVerifyResult result{false, h.senderKeyDid};
  // An unsigned box is an ordinary negative answer. This comes before the provider check, so a
  // provider without verification can still be asked about one.
  if (!(h.boxFlags & kFlagSigned) || !h.signature || h.signature->empty() || !h.senderKeyDid || h.senderKeyDid->empty())
    return result;
  if (!provider.verifyEcdsaP256)
    throw CbfBoxError("CbfCrypto.verifyEcdsaP256 is required for signature verification.");
  Bytes data;
  // The ciphertext was never signed, so the signed bytes are put together again from the header
  // and the given plaintext.
  if (h.innerField.encrypted) {
    if (!uncompressedArtifact) return result;
    data.assign(h.signedHeaderPrefix.begin(), h.signedHeaderPrefix.end());
    const Bytes inner = lengthPrefixed(*uncompressedArtifact);
    data.insert(data.end(), inner.begin(), inner.end());
  } else {
    data.assign(h.signedBytes.begin(), h.signedBytes.end());
  }
  result.valid = provider.verifyEcdsaP256(publicKey, data, *h.signature);
  return result;
}

Bytes cbfBoxIv(ByteView bytes) {
  const CbfBoxHeader h = parseCbfBoxHeader(bytes);
  if (!h.innerField.encrypted) throw CbfBoxError("CbfBox slice is not encrypted.");
  return Bytes(h.innerField.iv.begin(), h.innerField.iv.end());
}

}  // namespace obx::core::codec
