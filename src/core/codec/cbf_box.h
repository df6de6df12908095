// The sealed box ("CbfBox"): the envelope around every payload that leaves the vault database or
// stays sealed inside it. Standalone boxes start with "OBXX" and a version; embedded ones do not.
// A box is plain or AES-256-GCM encrypted under one of seven key kinds, optionally Zstandard
// compressed before encryption, and optionally signed (ECDSA P-256, raw r‖s) by a vault Key DID.
// Format failures throw CbfBoxError; truncation throws CbfBinaryError. Opening never verifies the
// signature: a reader that needs to know the sender calls verifyCbfBoxSignature first.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/codec/cbf.h"
#include "core/crypto/keys.h"

namespace obx::core::codec {

class CbfBoxError : public core::Error {
 public:
  explicit CbfBoxError(const std::string& message) : core::Error(message) {}
  CbfBoxError(std::string code, const std::string& message) : core::Error(std::move(code), message) {}
  static const char* name() { return "CbfBoxError"; }
};

// cbfKeyKind
inline constexpr std::uint8_t kKeyKindNone = 0;
inline constexpr std::uint8_t kKeyKindSharePassphrase = 1;
inline constexpr std::uint8_t kKeyKindShareFragment = 2;
inline constexpr std::uint8_t kKeyKindTransportPassphrase = 3;
inline constexpr std::uint8_t kKeyKindTransportFragment = 4;
inline constexpr std::uint8_t kKeyKindVaultKey = 5;
inline constexpr std::uint8_t kKeyKindItemCek = 6;

// cbfPayloadKind (the box does not interpret it)
inline constexpr std::uint8_t kBoxPayloadShareLink = 1;
inline constexpr std::uint8_t kBoxPayloadInlineShare = 3;
inline constexpr std::uint8_t kBoxPayloadAtRest = 4;
inline constexpr std::uint8_t kBoxPayloadRecoveryEnrollBundle = 6;
inline constexpr std::uint8_t kBoxPayloadIssuanceIssue = 7;
inline constexpr std::uint8_t kBoxPayloadProgramSliceSync = 8;
inline constexpr std::uint8_t kBoxPayloadProgramRedeem = 9;
inline constexpr std::uint8_t kBoxPayloadProgramRedeemAck = 10;
inline constexpr std::uint8_t kBoxPayloadIssuanceTtlProof = 11;
inline constexpr std::uint8_t kBoxPayloadFeedSubscribeRequest = 12;
inline constexpr std::uint8_t kBoxPayloadFeedSubscribeAck = 13;
inline constexpr std::uint8_t kBoxPayloadFeedEntry = 14;
inline constexpr std::uint8_t kBoxPayloadFeedEntryRevoke = 15;
inline constexpr std::uint8_t kBoxPayloadFeedKeyRotation = 16;
inline constexpr std::uint8_t kBoxPayloadFeedArchive = 17;
inline constexpr std::uint8_t kBoxPayloadFeedSubscriptionRevoke = 18;

inline constexpr std::string_view kShareLinkLabel = "obx:share-link:aesgcm";
inline constexpr std::string_view kTransportLabel = "obx:transport:aesgcm";
inline constexpr std::uint32_t kBoxPbkdf2Iterations = 100000;

// The most bytes an opened box may hold once decompressed. Sealed payloads are records, share
// packages (whose files are limited to 10 MB together) and artifacts; a compressed inner field that
// claims more is refused before it can exhaust memory.
inline constexpr std::uint64_t kCbfMaxPayloadBytes = std::uint64_t{64} << 20;

// The cryptography the box functions call. `createCbfCrypto` fills every member; the transport
// derivations and verifyEcdsaP256 may be left empty by a reduced provider.
struct CbfCrypto {
  std::function<crypto::AesGcmSealed(ByteView key, ByteView plaintext)> aesGcmEncrypt;
  std::function<Bytes(ByteView key, ByteView iv, ByteView ciphertext)> aesGcmDecrypt;
  std::function<crypto::SecretBytes(std::string_view passphrase, ByteView salt)> deriveShareAgreementKeyFromPassphrase;
  std::function<crypto::SecretBytes(std::string_view passphrase, ByteView salt)> deriveTransportKeyFromPassphrase;
  std::function<crypto::SecretBytes(ByteView fragment)> deriveShareAgreementKeyFromFragment;
  std::function<crypto::SecretBytes(ByteView fragment)> deriveTransportKeyFromFragment;
  std::function<Bytes(const crypto::PrivateKey& key, ByteView data)> signEcdsaP256;
  std::function<bool(const crypto::PublicKey& key, ByteView data, ByteView signature)> verifyEcdsaP256;
};

const CbfCrypto& createCbfCrypto();

// PBKDF2-HMAC-SHA-256 (100,000 iterations, 256 bits) over the passphrase bytes as given, then
// HKDF-SHA-256 with an empty salt and `label` as info: the 32-byte AES key.
crypto::SecretBytes deriveBoxKeyFromPassphrase(std::string_view passphrase, ByteView salt, std::string_view label);

enum class CbfCompress {
  Off,   // never
  On,    // try, keep when shorter
  Auto,  // try only for payloads of 256 bytes or more that do not look random
};

struct CbfSigner {
  crypto::PrivateKey signingKey;
  std::string senderKeyDid;
};

struct CbfSealOptions {
  std::uint8_t payloadKind = 0;
  std::uint8_t keyKind = kKeyKindNone;
  bool encrypt = false;
  CbfCompress compress = CbfCompress::Off;
  std::optional<CbfSigner> sign;
  Bytes salt;  // key kinds 1 and 3: used when exactly 16 bytes, else drawn fresh
  bool embedded = false;
  std::optional<ByteView> encryptionKey;
  std::optional<std::string> passphrase;
};

Bytes sealCbfBox(const CbfCrypto& provider, ByteView payload, const CbfSealOptions& options);

struct CbfBoxInnerField {
  bool encrypted = false;
  std::uint8_t cipherSuite = 0;
  std::uint8_t envFlags = 0;
  ByteView iv;
  ByteView data;  // the payload (plain) or the ciphertext with its tag
};

// Views point into the parsed bytes.
struct CbfBoxHeader {
  bool standalone = false;
  std::uint8_t boxFlags = 0;
  std::uint8_t payloadKind = 0;
  std::uint8_t keyKind = 0;
  Bytes keyMaterial;  // the salt, or empty
  CbfBoxInnerField innerField;
  ByteView signedBytes;
  ByteView signedHeaderPrefix;
  std::optional<std::string> senderKeyDid;
  std::optional<Bytes> signature;
};

CbfBoxHeader parseCbfBoxHeader(ByteView bytes, std::size_t start = 0);

struct CbfOpenOptions {
  std::optional<std::string> passphrase;
  std::optional<ByteView> shareFragment;
  std::optional<std::string> transportPassphrase;
  std::optional<ByteView> transportFragment;
  std::optional<ByteView> vaultKey;
  std::optional<ByteView> itemCek;
  std::uint64_t maxPayloadBytes = kCbfMaxPayloadBytes;  // bound on a decompressed inner field
};

struct CbfOpened {
  std::uint8_t payloadKind = 0;
  Bytes payloadBytes;
  std::optional<std::string> senderKeyDid;
  std::optional<Bytes> salt;
};

CbfOpened openCbfBox(const CbfCrypto& provider, ByteView bytes, const CbfOpenOptions& options);

struct CbfVerifyResult {
  bool valid = false;
  std::optional<std::string> senderKeyDid;
};

// For an encrypted box pass the opened payload as `uncompressedArtifact`; without it the box does
// not verify.
CbfVerifyResult verifyCbfBoxSignature(const CbfCrypto& provider, ByteView bytes, const crypto::PublicKey& publicKey,
                                      std::optional<ByteView> uncompressedArtifact = std::nullopt);

Bytes cbfBoxIv(ByteView bytes);

// The randomness test of the automatic compression decision (chi-square over the first 512 bytes).
bool looksRandom(ByteView payload);

}  // namespace obx::core::codec
