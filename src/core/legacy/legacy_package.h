// The legacy package: the record snapshots an executor receives, sealed under a legacy passphrase
// in a ".obxlegacy" file (a JSON envelope, members in a fixed order, two-space indentation), with the
// guard that keeps secrets of the key hierarchy out of any package, and opening a file once its
// release time has come.
//
// Key derivation is the share passphrase key: PBKDF2-HMAC-SHA-256 (100,000 iterations) over the
// passphrase as typed with the file's 16-byte salt, then HKDF-SHA-256 with an empty salt and the info
// "obx:share-link:aesgcm". Failures are core::Error with the system's English texts and the codes
// below, except the guard's LegacyPackageSafetyError.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/sharing/share_package.h"
#include "core/sharing/share_secrets.h"
#include "core/util/bytes.h"
#include "core/util/error.h"

namespace obx::core::legacy {

inline constexpr const char* kLegacyMessageTypeUri = "obx:legacy-package:v1";
inline constexpr const char* kLegacyKdfInfo = "obx:share-link:aesgcm";
inline constexpr std::uint32_t kLegacyKdfIterations = 100000;
inline constexpr const char* kLegacyFileExtension = ".obxlegacy";

inline constexpr const char* kLegacyInvalidJsonCode = "legacy_file_not_json";
inline constexpr const char* kLegacyUnrecognizedCode = "legacy_file_unrecognized";
inline constexpr const char* kLegacyNotYetReleasedCode = "legacy_not_yet_released";
inline constexpr const char* kLegacySaltInvalidCode = "legacy_salt_invalid";
inline constexpr const char* kLegacyDeriveFailedCode = "legacy_derive_failed";
inline constexpr const char* kLegacyWrongPassphraseCode = "legacy_wrong_passphrase";
inline constexpr const char* kLegacyEncryptFailedCode = "legacy_encrypt_failed";
inline constexpr const char* kLegacyPackageUnsafeCode = "legacy_package_unsafe";

inline constexpr const char* kLegacyNotYetReleasedText = "This legacy package is not yet eligible for release.";
inline constexpr const char* kLegacyWrongPassphraseText = "Wrong passphrase or corrupted legacy file.";

struct LegacyPackage {
  std::int64_t createdAt = 0;
  std::optional<std::string> senderKeyDid;
  std::vector<sharing::ItemSnapshot> itemSnapshots;
  bool operator==(const LegacyPackage&) const = default;
};

struct LegacyFile {
  std::int64_t releaseNotBeforeAt = 0;
  std::int64_t createdAt = 0;
  std::string ciphertext;  // standard Base64, tag included
  std::string iv;          // standard Base64 of 12 bytes
  std::string saltHex;     // 32 lower-case hex digits
  bool operator==(const LegacyFile&) const = default;
};

// A package with a member name of the key hierarchy somewhere in it.
class LegacyPackageSafetyError : public Error {
 public:
  explicit LegacyPackageSafetyError(const std::string& message) : Error(kLegacyPackageUnsafeCode, message) {}
};

// {schemaVersion 1, messageTypeUri, createdAt, senderKeyDid?, itemSnapshots [{category, title, fields}]}
// with the members in that order (fields in their chosen order).
nlohmann::ordered_json legacyPackageToJson(const LegacyPackage& package);
// The package rules: an object, schemaVersion 1, the message type, a numeric createdAt, a non-empty
// itemSnapshots of objects with text category and title and an object of fields (non-text values
// dropped); senderKeyDid kept only when text. Anything else throws (the opener reports it as the
// wrong-passphrase text).
LegacyPackage legacyPackageFromJson(const nlohmann::json& value);

// "Legacy package must not contain threshold secrets (found: a, b)." for a package holding a member
// name of the key hierarchy at any depth (the list of sharing::thresholdSecretNamesIn).
void assertLegacyPackageSafe(const LegacyPackage& package);

struct EncryptedLegacyPackage {
  std::string ciphertext;
  std::string iv;
  std::string saltHex;
};
// A fresh salt and IV; "Could not encrypt legacy package." on any failure.
EncryptedLegacyPackage encryptLegacyPackage(std::string_view passphrase, const LegacyPackage& package);
// Throws on any failure of the salt, the key, the decryption, the JSON or the package rules.
LegacyPackage decryptLegacyPackage(std::string_view passphrase, std::string_view ciphertext, std::string_view iv,
                                   std::string_view saltHex);

LegacyFile buildLegacyFile(std::string_view passphrase, const LegacyPackage& package, std::int64_t releaseNotBeforeAt,
                           std::int64_t nowMs);
// The members in the file's order.
nlohmann::ordered_json legacyFileToJson(const LegacyFile& file);
// UTF-8 of the file's JSON with two-space indentation, as JavaScript's JSON.stringify(file, null, 2).
std::string legacyFileText(const LegacyFile& file);
Bytes legacyFileBytes(const LegacyFile& file);
// "obx-legacy-<name>-<createdAt>.obxlegacy", the name cut to ASCII letters, digits and "-".
std::string legacyFileDownloadName(std::string_view name, std::int64_t createdAt);
// Every run of characters other than ASCII letters, digits and "-" becomes one "-", without leading
// or trailing "-"; "legacy" when nothing is left.
std::string legacyNameSlug(std::string_view name);

// "Invalid legacy file. Expected JSON." or "Unrecognized legacy format. Use an Obx .obxlegacy export.".
LegacyFile parseLegacyFile(std::string_view text);

bool isLegacyReleaseDue(std::int64_t releaseNotBeforeAt, std::int64_t nowMs);

// The release time first (whatever the passphrase), then one attempt counted by the shared throttle:
// a bad salt, key, ciphertext or package is a failed attempt.
LegacyPackage openLegacyPackage(std::string_view passphrase, const LegacyFile& file, std::int64_t nowMs,
                                sharing::PassphraseAttemptThrottle& throttle);

}  // namespace obx::core::legacy
