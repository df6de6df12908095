// Share packages in sealed boxes and share files: the share payload made from a package and read
// back, sealing and opening for each key delivery, the share envelope that the inbox keeps (its
// JSON, from bytes and from text), the downloaded share file and the share-file ingest candidate.
//
// Deliveries: `open` (key kind 0, not encrypted), `passphrase` (key kind 1: PBKDF2-SHA-256, 100,000
// iterations over the passphrase with the box's 16-byte salt, then HKDF-SHA-256 with an empty salt
// and info "obx:share-link:aesgcm" gives the AES-256-GCM key) and `fragment` (key kind 2: a random
// 32-byte key, handed out as Base64url, is the AES key itself).
//
// Failures are core::Error with a code of kShare*Code and the system's English text; format errors
// of the codec (CbfBoxError, CbfBinaryError, PayloadBlobError) pass where the text says so.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/crypto/secret_bytes.h"
#include "core/sharing/share_package.h"
#include "core/sharing/share_secrets.h"
#include "core/templates/template_registry.h"

namespace obx::core::sharing {

inline constexpr const char* kUnknownCategoryTemplateCode = "unknown_category_template";
inline constexpr const char* kInvalidSharePayloadCode = "invalid_share_payload";
inline constexpr const char* kShareEncryptFailedCode = "share_encrypt_failed";
inline constexpr const char* kShareCorruptedCode = "share_corrupted";
inline constexpr const char* kInvalidShareLinkKeyCode = "invalid_share_link_key";
inline constexpr const char* kShareWrongKeyCode = "share_wrong_key";
inline constexpr const char* kShareWrongPassphraseCode = "share_wrong_passphrase";
inline constexpr const char* kShareNotPassphraseCode = "share_not_passphrase";
inline constexpr const char* kShareSaltInvalidCode = "share_salt_invalid";
inline constexpr const char* kUnrecognizedShareFormatCode = "unrecognized_share_format";
inline constexpr const char* kJsonShareUnsupportedCode = "json_share_unsupported";
inline constexpr const char* kInvalidShareFileCode = "invalid_share_file";
inline constexpr const char* kInvalidShareEnvelopeCode = "invalid_share_envelope";

inline constexpr std::string_view kShareFileMimeType = "application/octet-stream";
inline constexpr std::string_view kDelegatedManifestFileName = "__obx_delegated_manifest.json";
inline constexpr std::string_view kDelegatedManifestMimeType = "application/vnd.obx.delegated-share+json";

// A category's template: the vault's own first, then the built-in ones; null when neither has it.
using TemplateLookup = std::function<templates::TemplatePtr(std::string_view slug)>;
// The built-in templates behind `vaultTemplates` (which may be empty).
TemplateLookup templateLookupWithBuiltins(TemplateLookup vaultTemplates);

enum class KeyDelivery { Open, Passphrase, Fragment };
std::string_view keyDeliveryName(KeyDelivery delivery);
std::optional<KeyDelivery> parseKeyDelivery(std::string_view name);

// The share payload (title, payload blob of kind 2, attachment bundle) of a package: "Unknown
// category template." when the category has no template.
Bytes sharePayloadFromPackage(const SharePackage& package, const TemplateLookup& lookup);

// What the caller knows of a package that the payload does not carry.
struct SharePackageContext {
  std::string mode = "file";
  std::int64_t createdAt = 0;
  std::optional<std::string> senderKeyDid;
  std::optional<std::int64_t> expiresAt;
};
// Reads box plaintext: "Share payload is missing category.", "Unknown category in share payload.".
SharePackage sharePackageFromPayload(ByteView payload, const TemplateLookup& lookup, const SharePackageContext& context);

struct SealedSharePackage {
  Bytes cbfBoxBytes;
  std::optional<std::string> keyBase64Url;  // fragment delivery only
};
struct ShareSealOptions {
  KeyDelivery delivery = KeyDelivery::Open;
  std::optional<std::string> passphrase;  // passphrase delivery
  std::optional<Bytes> salt;              // passphrase delivery: this salt instead of a fresh one
  std::uint8_t payloadKind = 1;           // 1 share files and hosted links, 3 inline links
};
// Passphrase delivery fails with "Could not encrypt share package." for any error, a salt that is
// not 16 bytes among them.
SealedSharePackage buildSharePackageBox(const SharePackage& package, const ShareSealOptions& options,
                                        const TemplateLookup& lookup);

// The secret the user gave for a box.
struct ShareSecret {
  std::optional<std::string> passphrase;
  std::optional<std::string> keyBase64Url;
};
// Opens without the throttle (callers that count attempts use openShareEnvelopeWith*).
// "Corrupted share file." (open), "Invalid share link key.", "Wrong key or corrupted share file."
// (fragment), "Wrong passphrase or corrupted share file." (passphrase).
SharePackage openSharePackageBox(ByteView cbfBoxBytes, const ShareSecret& secret, const TemplateLookup& lookup,
                                 const SharePackageContext& context);
// The AES key of a passphrase box: "Share file does not use passphrase delivery.", "Share file salt
// is invalid.".
crypto::SecretBytes deriveSharePassphraseKey(std::string_view passphrase, ByteView cbfBoxBytes);

// Key kind 0 open, 1 passphrase, 2 fragment; anything else (or no box):
// "Unrecognized share format. Use an Obx .obxshare export."
KeyDelivery shareKeyDelivery(ByteView cbfBoxBytes);

struct ShareEnvelope {
  std::int64_t createdAt = 0;
  KeyDelivery keyDelivery = KeyDelivery::Open;
  Bytes cbfBoxBytes;
  std::optional<std::string> saltHex;  // passphrase delivery only
  bool operator==(const ShareEnvelope&) const = default;
};

ShareEnvelope shareEnvelopeFromBox(Bytes cbfBoxBytes, std::int64_t createdAt,
                                   std::optional<KeyDelivery> delivery = std::nullopt);
// {createdAt, keyDelivery, cbfBoxBase64, saltHex?}
nlohmann::json shareEnvelopeToJson(const ShareEnvelope& envelope);
// "Invalid share envelope data." unless createdAt is a number, keyDelivery one of the three and
// cbfBoxBase64 Base64 text.
ShareEnvelope shareEnvelopeFromJson(const nlohmann::json& value);
// A bare box (received `nowMs`) or a share file (its own creation time); else the unrecognized-format text.
ShareEnvelope shareEnvelopeFromBytes(ByteView bytes, std::int64_t nowMs);
// The Base64 text of a share file: "JSON share files are no longer supported. Use OBXS binary
// format." for text beginning with "{", "Invalid share file." for text that is not Base64.
ShareEnvelope shareEnvelopeFromShareFileText(std::string_view text, std::int64_t nowMs);

// A freshly sealed package (payload kind 1) as an envelope created `nowMs`.
ShareEnvelope buildOpenShareFile(const SharePackage& package, const TemplateLookup& lookup, std::int64_t nowMs);
ShareEnvelope buildPassphraseShareFile(std::string_view passphrase, const SharePackage& package,
                                       const TemplateLookup& lookup, std::int64_t nowMs);
struct FragmentKeyShareFile {
  ShareEnvelope envelope;
  std::string keyBase64Url;
};
FragmentKeyShareFile buildFragmentKeyShareFile(const SharePackage& package, const TemplateLookup& lookup,
                                               std::int64_t nowMs);

// Opening an envelope; the passphrase and key forms are attempts counted by the throttle.
SharePackage openShareEnvelope(const ShareEnvelope& envelope, const TemplateLookup& lookup,
                               const SharePackageContext& context);
SharePackage openShareEnvelopeWithPassphrase(const ShareEnvelope& envelope, std::string_view passphrase,
                                             PassphraseAttemptThrottle& throttle, const TemplateLookup& lookup,
                                             const SharePackageContext& context);
SharePackage openShareEnvelopeWithKey(const ShareEnvelope& envelope, std::string_view keyBase64Url,
                                      PassphraseAttemptThrottle& throttle, const TemplateLookup& lookup,
                                      const SharePackageContext& context);

// The share file as downloaded: "obx-share-<title>-<createdAt ms>.obxshare", where every run of
// characters other than ASCII letters, digits and "-" in the title is one "-", without leading or
// trailing "-" ("share" when nothing is left).
struct ShareFileDownload {
  std::string fileName;
  std::string mimeType;
  Bytes bytes;
};
std::string shareFileDownloadName(std::string_view title, std::int64_t createdAt);
ShareFileDownload shareFileDownload(const ShareEnvelope& envelope, std::string_view title);

// The inbox candidate of a share file the user chose (ingest source `share_file`).
nlohmann::json shareFileCandidate(ByteView fileBytes, const std::string& recipientDid, std::int64_t nowMs);

}  // namespace obx::core::sharing
