/*
 * Seals item snapshots under a passphrase into a JSON file and opens it again once its release
 * time has come. Writing goes from legacyPackageToJson through encryptLegacyPackage and
 * buildLegacyFile to the file text; reading goes from parseLegacyFile through openLegacyPackage to
 * decryptLegacyPackage and legacyPackageFromJson. The salt and IV travel in the file beside the
 * ciphertext, so a reader has to add just the passphrase. Failures after key derivation share one
 * refusal text, whatever went wrong.
 */
#include "core/legacy/legacy_package.h"

#include <algorithm>
#include <cstdint>

#include "core/codec/cbf_box.h"
#include "core/sharing/delegated_manifest.h"
#include "core/crypto/crypto.h"
#include "core/util/bounded_json.h"
#include "core/util/encoding.h"

namespace obx::core::legacy {

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kIvBytes = 12;

ByteView asBytes(std::string_view text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

[[noreturn]] void refusePackage() { throw Error(kLegacyWrongPassphraseCode, kLegacyWrongPassphraseText); }

// A value written as 1.0 is parsed as a float, so it is refused as a version number.
bool isExactInteger(const Json& value) { return value.is_number_integer() || value.is_number_unsigned(); }

// A time in milliseconds: a number that fits a 64-bit integer (fractions cut).
bool isTimeNumber(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX);
  if (value.is_number_integer()) return true;
  if (!value.is_number_float()) return false;
  // The bound lies a little under the 64-bit maximum of about 9.223e18, so the cast in
  // numberMember cannot overflow. NaN fails both comparisons and is refused.
  const double d = value.get<double>();
  return d >= -9.2e18 && d <= 9.2e18;
}

// Expects a value that isTimeNumber has accepted. is_number_integer is true for unsigned values as
// well, so the first test excludes them. A float is cut toward zero: 1700.9 becomes 1700.
std::int64_t numberMember(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) return static_cast<std::int64_t>(value.get<std::uint64_t>());
  return static_cast<std::int64_t>(value.get<double>());
}

}  // namespace

OrderedJson legacyPackageToJson(const LegacyPackage& package) {
  OrderedJson out;
  out["schemaVersion"] = 1;
  out["messageTypeUri"] = kLegacyMessageTypeUri;
  out["createdAt"] = package.createdAt;
  // An absent sender is left out, not written as null; the reader treats both as no sender.
  if (package.senderKeyDid) out["senderKeyDid"] = *package.senderKeyDid;
  OrderedJson snapshots = OrderedJson::array();
  for (const auto& snapshot : package.itemSnapshots) {
    OrderedJson fields = OrderedJson::object();
    // A repeated key overwrites the earlier value, so the last one is written.
    for (const auto& [key, value] : snapshot.fields) fields[key] = value;
    OrderedJson entry;
    entry["category"] = snapshot.category;
    entry["title"] = snapshot.title;
    entry["fields"] = std::move(fields);
    snapshots.push_back(std::move(entry));
  }
  out["itemSnapshots"] = std::move(snapshots);
  return out;
}

LegacyPackage legacyPackageFromJson(const Json& value) {
  if (!value.is_object()) refusePackage();
  // Gives null for an absent member, because operator[] on a const object must not be asked for a
  // key it lacks. Null then fails the checks on required members.
  const auto member = [&](const char* key) { return value.contains(key) ? value[key] : Json(); };
  if (!isExactInteger(member("schemaVersion")) || member("schemaVersion").get<std::int64_t>() != 1) refusePackage();
  if (member("messageTypeUri") != kLegacyMessageTypeUri) refusePackage();
  if (!isTimeNumber(member("createdAt"))) refusePackage();
  const Json snapshots = member("itemSnapshots");
  if (!snapshots.is_array() || snapshots.empty()) refusePackage();
  LegacyPackage package;
  package.createdAt = numberMember(member("createdAt"));
  // The sender is optional: a value of another type is dropped and does not refuse the package.
  if (member("senderKeyDid").is_string()) package.senderKeyDid = member("senderKeyDid").get<std::string>();
  for (const auto& snapshot : snapshots) {
    if (!snapshot.is_object()) refusePackage();
    const Json category = snapshot.contains("category") ? snapshot["category"] : Json();
    const Json title = snapshot.contains("title") ? snapshot["title"] : Json();
    const Json fields = snapshot.contains("fields") ? snapshot["fields"] : Json();
    if (!category.is_string() || !title.is_string() || !fields.is_object()) refusePackage();
    sharing::ItemSnapshot item{category.get<std::string>(), title.get<std::string>(), {}};
    for (auto it = fields.begin(); it != fields.end(); ++it) {
      // Values that are not strings are skipped without an error. Json sorts its members by key,
      // so the fields come back in key order, whatever order they were written in.
      if (it.value().is_string()) item.fields.emplace_back(it.key(), it.value().get<std::string>());
    }
    package.itemSnapshots.push_back(std::move(item));
  }
  return package;
}

// Sealing does not call this; it is a separate step for the caller before buildLegacyFile. Two
// names found, a and b, are reported as "a, b".
void assertLegacyPackageSafe(const LegacyPackage& package) {
  // The package as it would be sealed, read back: what the executor would receive.
  const auto found = sharing::thresholdSecretNamesIn(Json::parse(legacyPackageToJson(package).dump()));
  if (found.empty()) return;
  std::string joined;
  for (const auto& name : found) joined += (joined.empty() ? "" : ", ") + name;
  throw LegacyPackageSafetyError("Legacy package must not contain threshold secrets (found: " + joined + ").");
}

EncryptedLegacyPackage encryptLegacyPackage(std::string_view passphrase, const LegacyPackage& package) {
  try {
    // A fresh salt on each call means that sealing the same package twice with one passphrase uses
    // different keys.
    const Bytes salt = crypto::randomBytes(kSaltBytes);
    const crypto::SecretBytes key = codec::createCbfCrypto().deriveShareAgreementKeyFromPassphrase(passphrase, salt);
    const std::string text = legacyPackageToJson(package).dump();
    const crypto::AesGcmSealed sealed = crypto::aesGcmSeal(key.view(), asBytes(text));
    // Ciphertext and IV are written as base64 but the salt as hex: 16 bytes become 32 digits, the
    // length decryptLegacyPackage asks for.
    return {util::base64Encode(sealed.ciphertext), util::base64Encode(sealed.iv), util::hexEncode(salt)};
  } catch (const std::exception&) {
    throw Error(kLegacyEncryptFailedCode, "Could not encrypt legacy package.");
  }
}

LegacyPackage decryptLegacyPackage(std::string_view passphrase, std::string_view ciphertext, std::string_view iv,
                                   std::string_view saltHex) {
  Bytes salt;
  try {
    // Thrown to reach the catch below, which gives a wrong length and bad hex digits the same
    // error.
    if (saltHex.size() != kSaltBytes * 2) throw std::invalid_argument("salt length");
    salt = util::hexDecode(saltHex);
  } catch (const std::exception&) {
    throw Error(kLegacySaltInvalidCode, "Invalid legacy file salt.");
  }
  crypto::SecretBytes key;
  try {
    key = codec::createCbfCrypto().deriveShareAgreementKeyFromPassphrase(passphrase, salt);
  } catch (const std::exception&) {
    throw Error(kLegacyDeriveFailedCode, "Could not derive decryption key.");
  }
  Bytes plain;
  try {
    const Bytes ivBytes = util::base64Decode(iv);
    // A wrong IV length ends with the same code and text as a failed decoding or decryption.
    if (ivBytes.size() != kIvBytes) refusePackage();
    // AES-GCM checks its tag while decrypting, so a wrong passphrase or changed ciphertext fails
    // here and not later as odd JSON.
    plain = crypto::aesGcmDecrypt(key.view(), ivBytes, util::base64Decode(ciphertext));
  } catch (const std::exception&) {
    refusePackage();
  }
  const util::JsonParse parsed =
      util::parseBoundedJson(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
  if (!parsed) refusePackage();
  return legacyPackageFromJson(parsed.value);
}

// nowMs becomes the createdAt of the file, which is separate from the createdAt sealed inside the
// package.
LegacyFile buildLegacyFile(std::string_view passphrase, const LegacyPackage& package, std::int64_t releaseNotBeforeAt,
                           std::int64_t nowMs) {
  EncryptedLegacyPackage sealed = encryptLegacyPackage(passphrase, package);
  return LegacyFile{releaseNotBeforeAt, nowMs, std::move(sealed.ciphertext), std::move(sealed.iv),
                    std::move(sealed.saltHex)};
}

OrderedJson legacyFileToJson(const LegacyFile& file) {
  OrderedJson out;
  out["version"] = 1;
  out["format"] = "obx-share";
  out["kind"] = "legacy";
  out["releaseNotBeforeAt"] = file.releaseNotBeforeAt;
  out["createdAt"] = file.createdAt;
  out["ciphertext"] = file.ciphertext;
  out["iv"] = file.iv;
  out["saltHex"] = file.saltHex;
  // parseLegacyFile accepts exactly these three values, so changing one of the constants makes
  // files written earlier unreadable.
  OrderedJson kdf;
  kdf["iterations"] = kLegacyKdfIterations;
  kdf["hash"] = "SHA-256";
  kdf["info"] = kLegacyKdfInfo;
  out["kdf"] = std::move(kdf);
  return out;
}

std::string legacyFileText(const LegacyFile& file) { return legacyFileToJson(file).dump(2); }

Bytes legacyFileBytes(const LegacyFile& file) {
  const std::string text = legacyFileText(file);
  return Bytes(text.begin(), text.end());
}

// Keeps ASCII letters, digits and dashes and turns each run of other bytes into one dash. "Anna &
// Bob!" first becomes "Anna-Bob-" and, after trimming, "Anna-Bob".
std::string legacyNameSlug(std::string_view name) {
  std::string out;
  bool pendingDash = false;
  for (char c : name) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (kept) {
      // The dash is written late, when the next kept character arrives, so the three bytes " & "
      // give one dash and not three.
      if (pendingDash) out += '-';
      pendingDash = false;
      out += c;
    } else {
      pendingDash = true;
    }
  }
  if (pendingDash) out += '-';
  const auto first = out.find_first_not_of('-');
  // A name that is empty or has nothing but dashes and replaced bytes, such as "!!!", falls back
  // to a fixed word.
  if (first == std::string::npos) return "legacy";
  const auto last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

std::string legacyFileDownloadName(std::string_view name, std::int64_t createdAt) {
  return "obx-legacy-" + legacyNameSlug(name) + "-" + std::to_string(createdAt) + kLegacyFileExtension;
}

LegacyFile parseLegacyFile(std::string_view text) {
  const util::JsonParse read = util::parseBoundedJson(text);
  if (!read) throw Error(kLegacyInvalidJsonCode, "Invalid legacy file. Expected JSON.");
  const Json& parsed = read.value;
  const auto unrecognized = [] {
    throw Error(kLegacyUnrecognizedCode, "Unrecognized legacy format. Use an Obx .obxlegacy export.");
  };
  if (!parsed.is_object()) unrecognized();
  const auto member = [&](const char* key) { return parsed.contains(key) ? parsed[key] : Json(); };
  if (!isExactInteger(member("version")) || member("version").get<std::int64_t>() != 1) unrecognized();
  if (member("format") != "obx-share" || member("kind") != "legacy") unrecognized();
  if (!isTimeNumber(member("releaseNotBeforeAt")) || !isTimeNumber(member("createdAt"))) unrecognized();
  // Only the types are checked here; the encodings and the lengths of salt and IV are left to
  // decryptLegacyPackage.
  if (!member("ciphertext").is_string() || !member("iv").is_string() || !member("saltHex").is_string()) unrecognized();
  const Json kdf = member("kdf");
  // An additional member in kdf is refused, while unknown members at the top level are ignored.
  if (!kdf.is_object() || kdf.size() != 3) unrecognized();
  const Json iterations = kdf.contains("iterations") ? kdf["iterations"] : Json();
  if (!isExactInteger(iterations) || iterations.get<std::int64_t>() != kLegacyKdfIterations) unrecognized();
  if (kdf.value("hash", Json()) != "SHA-256" || kdf.value("info", Json()) != kLegacyKdfInfo) unrecognized();
  return LegacyFile{numberMember(member("releaseNotBeforeAt")), numberMember(member("createdAt")),
                    member("ciphertext").get<std::string>(), member("iv").get<std::string>(),
                    member("saltHex").get<std::string>()};
}

// The release moment itself counts as due: for a release at 1000, a nowMs of 999 is too early and
// 1000 is not.
bool isLegacyReleaseDue(std::int64_t releaseNotBeforeAt, std::int64_t nowMs) { return nowMs >= releaseNotBeforeAt; }

LegacyPackage openLegacyPackage(std::string_view passphrase, const LegacyFile& file, std::int64_t nowMs,
                                sharing::PassphraseAttemptThrottle& throttle) {
  // The time check comes before the throttle, so opening too early does not start a passphrase
  // attempt.
  if (!isLegacyReleaseDue(file.releaseNotBeforeAt, nowMs)) {
    throw Error(kLegacyNotYetReleasedCode, kLegacyNotYetReleasedText);
  }
  return throttle.attempt([&] {
    try {
      return decryptLegacyPackage(passphrase, file.ciphertext, file.iv, file.saltHex);
    } catch (const Error& e) {
      // The salt and the key keep their own texts; every later failure is one text.
      if (e.code() == kLegacySaltInvalidCode || e.code() == kLegacyDeriveFailedCode) throw;
      throw Error(kLegacyWrongPassphraseCode, kLegacyWrongPassphraseText);
    }
  });
}

}  // namespace obx::core::legacy
