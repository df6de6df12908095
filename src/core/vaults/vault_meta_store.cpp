/*
 * Stores a vault's metadata as one versioned JSON row per section and offers it to callers as a
 * single flat record. The table in sectionDefs drives both directions: reading goes from row text
 * through parseSectionPayload and flattenSection to the record, writing goes from the record
 * through sectionFromMeta and sectionIsStored to an upsert or a delete. A section that holds
 * nothing beyond its defaults has no row, and an absent row reads as those defaults. Identity is
 * the exception: it has no default, and without it there is no record. Feed keys share the table
 * but stay outside the section scheme and are handled as opaque values.
 */
#include "core/vaults/vault_meta_store.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <set>

#include "core/keys/threshold.h"
#include "core/microapps/micro_app_manifest.h"
#include "core/util/bounded_json.h"
#include "core/util/error.h"

namespace obx::core::vaults {
namespace {

// How pick checks a value. Str accepts an empty string, NonEmpty does not; TrueOnly keeps true and
// treats false as absent; Special is left to the section's own code in readFields, flattenSection
// and sectionFromMeta.
enum class Kind { Str, NonEmpty, Num, Bool, TrueOnly, Enum, StrList, Special };

// One field under its two names: the one inside the section's JSON and the one in the flat record.
// For example rotationEpoch of the did section is keyDidRotationEpoch in the record.
struct FieldDef {
  const char* field;
  const char* flat;  // nullptr for fields handled by the section's own code
  Kind kind;
  Json def = nullptr;  // default on read; null means absent
  bool flatAbsentWhenEmpty = false;  // 0 or "" reads as absent in the flat record
  std::vector<Json> options = {};    // Enum: accepted values; StrList: {max count}
};

// A section's row key, its name for callers, whether it may travel to another device, its fields,
// and the test that decides if a row is worth keeping.
struct SectionDef {
  const char* key;
  const char* name;
  bool portable;
  std::vector<FieldDef> fields;
  // Expects a section that readFields has produced. Several of these tests index fields with
  // defaults directly, without asking whether they exist, and that holds only after the defaults
  // have been filled in.
  std::function<bool(const Json&)> stored;
};

// A JSON null counts as absent here and in the helpers built on this one, so a field set to null
// and a missing field lead to the same decisions.
bool has(const Json& s, const char* f) { return s.is_object() && s.contains(f) && !s[f].is_null(); }
bool nonEmptyStr(const Json& s, const char* f) { return has(s, f) && s[f].is_string() && !s[f].get<std::string>().empty(); }
bool numAbove0(const Json& s, const char* f) { return has(s, f) && s[f].is_number() && s[f].get<double>() > 0; }
bool isTrue(const Json& s, const char* f) { return has(s, f) && s[f] == true; }
// Tells whether anything but the version and the skipped names is set. With skip {"enabled"}, {v:
// 1, enabled: false} gives false, and adding a deviceId gives true.
bool anyOtherSet(const Json& s, std::initializer_list<const char*> skip) {
  for (auto it = s.begin(); it != s.end(); ++it) {
    if (it.key() == "v" || it->is_null()) continue;
    if (std::find_if(skip.begin(), skip.end(), [&](const char* k) { return it.key() == k; }) != skip.end()) continue;
    return true;
  }
  return false;
}

const Json kDefaultOffsets = Json::array({90, 30, 7});

// The single description of all sections. Its order is also the order in which flattenSections
// merges and writeSections writes, and identity stands first for that reason: a missing identity
// is noticed before another row is touched.
const std::vector<SectionDef>& sectionDefs() {
  using K = Kind;
  // Flat names have to be unique across all sections, because storeKeyForMetaField keeps one owner
  // per name and a later section would take over an earlier one's field.
  static const std::vector<SectionDef> defs = {
      {"identity", "identity", true,
       {{"vaultId", "vaultId", K::NonEmpty},
        {"displayName", "displayName", K::NonEmpty},
        {"saltHex", "saltHex", K::NonEmpty},
        {"createdAt", "createdAt", K::Num},
        {"verifierCiphertext", "verifierCiphertext", K::Str},
        {"verifierIv", "verifierIv", K::Str},
        {"vaultKind", "vaultKind", K::Enum, nullptr, false, {"default", "password"}},
        {"defaultVaultPasswordEnabledAt", "defaultVaultPasswordEnabledAt", K::Num}},
       [](const Json&) { return true; }},
      {"did", "did", true,
       {{"rotationEpoch", "keyDidRotationEpoch", K::Num, 0, true},
        {"keyDid", "keyDid", K::Str},
        {"signPublicKeyMultibase", "keyDidSignPublicKeyMultibase", K::Str},
        {"agreePublicKeyMultibase", "keyDidAgreePublicKeyMultibase", K::Str},
        {"signPublicKeyJwkJson", "keyDidSignPublicKeyJwkJson", K::Str},
        {"agreePublicKeyJwkJson", "keyDidAgreePublicKeyJwkJson", K::Str},
        {"signWrappedPrivateKey", "keyDidSignWrappedPrivateKey", K::Str},
        {"signWrappedPrivateKeyIv", "keyDidSignWrappedPrivateKeyIv", K::Str},
        {"agreeWrappedPrivateKey", "keyDidAgreeWrappedPrivateKey", K::Str},
        {"agreeWrappedPrivateKeyIv", "keyDidAgreeWrappedPrivateKeyIv", K::Str}},
       [](const Json& s) {
         // Any public part of the key identity keeps the row; an epoch or wrapped private keys
         // alone do not.
         return has(s, "keyDid") || has(s, "signPublicKeyMultibase") || has(s, "agreePublicKeyMultibase") ||
                has(s, "signPublicKeyJwkJson") || has(s, "agreePublicKeyJwkJson");
       }},
      {"vault_key_wrap", "vaultKeyWrap", true,
       {{"wrappedByPasswordCiphertextB64", "wrappedVaultKeyByPasswordCiphertextB64", K::Str},
        {"wrappedByPasswordIvB64", "wrappedVaultKeyByPasswordIvB64", K::Str}},
       [](const Json& s) { return has(s, "wrappedByPasswordCiphertextB64") || has(s, "wrappedByPasswordIvB64"); }},
      {"threshold", "threshold", true,
       {{"k", "thresholdK", K::Num, 2},
        {"n", "thresholdN", K::Num, 3},
        {"polynomialVersion", "thresholdPolynomialVersion", K::Num, 0},
        {"rotationEpoch", "thresholdRotationEpoch", K::Num, 0, true},
        {"fastUnlockRevocationEpoch", "thresholdFastUnlockRevocationEpoch", K::Num, 0, true},
        {"passwordShareCiphertextB64", "thresholdPasswordShareCiphertextB64", K::Str, ""},
        {"passwordShareIvB64", "thresholdPasswordShareIvB64", K::Str, ""},
        {"passwordShareCipherFormat", "thresholdPasswordShareCipherFormat", K::Num, 0, true}},
       [](const Json& s) { return nonEmptyStr(s, "passwordShareCiphertextB64") && nonEmptyStr(s, "passwordShareIvB64"); }},
      {"threshold.integrity", "thresholdIntegrity", true,
       {{"rotationEpoch", "thresholdIntegrityRotationEpoch", K::Num, 0, true},
        {"polynomialVersion", "thresholdIntegrityPolynomialVersion", K::Num, 0, true},
        {"thresholdHashB64", "thresholdIntegrityThresholdHashB64", K::Str, "", true},
        {"didHashB64", "thresholdIntegrityDidHashB64", K::Str, "", true},
        {"computedAt", "thresholdIntegrityComputedAt", K::Num, 0, true},
        {"macB64", nullptr, K::Special}},
       [](const Json& s) {
         // Both hashes and a positive time are required in either version, and version 2 needs its
         // MAC as well. A version 2 section read without one carries an empty MAC, so it fails
         // here and is not written back.
         bool ok = nonEmptyStr(s, "thresholdHashB64") && nonEmptyStr(s, "didHashB64") && numAbove0(s, "computedAt");
         if (ok && s["v"] == 2) ok = nonEmptyStr(s, "macB64");
         return ok;
       }},
      {"sync", "sync", false,
       {{"enabled", "syncEnabled", K::Bool, false},
        {"cloudRegisteredAt", "cloudRegisteredAt", K::Num},
        {"lastSyncAt", "lastSyncAt", K::Num},
        {"syncCursor", "syncCursor", K::Str},
        {"deviceId", "syncDeviceId", K::Str},
        {"lastHubOutboxSeq", "lastHubOutboxSeq", K::Num},
        {"thresholdPushPending", "syncThresholdPushPending", K::TrueOnly}},
       [](const Json& s) { return isTrue(s, "enabled") || anyOtherSet(s, {"enabled"}); }},
      {"device.threshold", "deviceThreshold", false,
       {{"polynomialVersion", "deviceThresholdPolynomialVersion", K::Num, 0},
        {"method", "deviceThresholdMethod", K::Enum, "software-local", false,
         {"webauthn-prf", "native-biometric", "software-local"}},
        {"shareDevCiphertextB64", "deviceThresholdShareDevCiphertextB64", K::Str, ""},
        {"shareDevIvB64", "deviceThresholdShareDevIvB64", K::Str, ""},
        {"shareDevCipherFormat", "deviceThresholdShareDevCipherFormat", K::Num, 0, true},
        {"credentialIdB64url", "deviceThresholdCredentialIdB64url", K::Str},
        {"prfSaltB64", "deviceThresholdPrfSaltB64", K::Str},
        {"nativeKeyRef", "deviceThresholdNativeKeyRef", K::Str},
        {"softwareWrapKeyId", "deviceThresholdSoftwareWrapKeyId", K::Str}},
       [](const Json& s) { return nonEmptyStr(s, "shareDevCiphertextB64") && nonEmptyStr(s, "shareDevIvB64"); }},
      {"device.pwShareFastUnlock", "pwShareFastUnlock", false,
       {{"vaultId", "pwShareFastUnlockVaultId", K::Str, "", true},
        {"polynomialVersion", "pwShareFastUnlockPolynomialVersion", K::Num, 0, true},
        {"fastUnlockRevocationEpoch", "pwShareFastUnlockRevocationEpoch", K::Num, 0, true},
        {"webauthnCredentialIdB64url", "pwShareFastUnlockWebauthnCredentialIdB64url", K::Str},
        {"prfSaltB64", "pwShareFastUnlockPrfSaltB64", K::Str},
        {"nativeKeyRef", "pwShareFastUnlockNativeKeyRef", K::Str},
        {"ciphertextB64", "pwShareFastUnlockCiphertextB64", K::Str, "", true},
        {"ivB64", "pwShareFastUnlockIvB64", K::Str, "", true},
        {"cipherFormat", "pwShareFastUnlockCipherFormat", K::Num, 0, true},
        {"passwordReentryRequiredAt", "pwShareFastUnlockPasswordReentryRequiredAt", K::Num, 0, true},
        {"enrolledAt", "pwShareFastUnlockEnrolledAt", K::Num, 0, true}},
       [](const Json& s) {
         // The share is usable only as ciphertext with its IV and the vault it belongs to, so if
         // one of the three is empty the row is dropped.
         return nonEmptyStr(s, "ciphertextB64") && nonEmptyStr(s, "ivB64") && nonEmptyStr(s, "vaultId");
       }},
      {"device.webauthn", "deviceWebauthn", false,
       {{"enabled", "webauthnEnabled", K::Bool, false},
        {"credentialIdB64url", "webauthnCredentialIdB64url", K::Str},
        {"publicKeyJwkJson", "webauthnPublicKeyJwkJson", K::Str},
        {"prfSaltB64", "webauthnPrfSaltB64", K::Str},
        {"wrappedVaultKeyCiphertextB64", "wrappedVaultKeyByWebauthnCiphertextB64", K::Str},
        {"wrappedVaultKeyIvB64", "wrappedVaultKeyByWebauthnIvB64", K::Str}},
       [](const Json& s) { return isTrue(s, "enabled") || anyOtherSet(s, {"enabled"}); }},
      {"device.nativeBiometric", "deviceNativeBiometric", false,
       {{"enabled", "nativeBiometricEnabled", K::Bool, false},
        {"keyRef", "nativeBiometricKeyRef", K::Str},
        {"wrappedVaultKeyCiphertextB64", "wrappedVaultKeyByNativeCiphertextB64", K::Str},
        {"wrappedVaultKeyIvB64", "wrappedVaultKeyByNativeIvB64", K::Str}},
       [](const Json& s) { return isTrue(s, "enabled") || anyOtherSet(s, {"enabled"}); }},
      {"device.defaultVault", "deviceDefaultVault", false,
       {{"wrappedVaultKeyCiphertextB64", "defaultVaultWrapCiphertextB64", K::Str, "", true},
        {"wrappedVaultKeyIvB64", "defaultVaultWrapIvB64", K::Str, "", true},
        {"biometricOfferDismissedAt", "defaultVaultBiometricOfferDismissedAt", K::Num},
        {"biometricEnabled", "defaultVaultBiometricEnabled", K::TrueOnly},
        {"biometricCredentialIdB64url", "defaultVaultBiometricCredentialIdB64url", K::Str},
        {"biometricPrfSaltB64", "defaultVaultBiometricPrfSaltB64", K::Str},
        {"biometricNativeKeyRef", "defaultVaultBiometricNativeKeyRef", K::Str},
        {"biometricDeviceSecretCiphertextB64", "defaultVaultBiometricDeviceSecretCiphertextB64", K::Str},
        {"biometricDeviceSecretIvB64", "defaultVaultBiometricDeviceSecretIvB64", K::Str}},
       [](const Json& s) {
         // Either a complete wrap pair or some trace of biometric enrolment keeps the row. Half a
         // pair counts for nothing on its own.
         return (nonEmptyStr(s, "wrappedVaultKeyCiphertextB64") && nonEmptyStr(s, "wrappedVaultKeyIvB64")) ||
                isTrue(s, "biometricEnabled") || has(s, "biometricCredentialIdB64url") ||
                has(s, "biometricPrfSaltB64") || has(s, "biometricNativeKeyRef");
       }},
      {"prefs.onboarding", "prefsOnboarding", true,
       {{"personaId", "onboardingPersonaId", K::Enum, nullptr, false,
         {"crypto", "bank", "document", "credential", "note"}},
        {"guideStatus", "onboardingGuideStatus", K::Enum, nullptr, false,
         {"pending", "in_progress", "completed", "skipped"}},
        {"checklistCompletedIds", nullptr, K::Special},
        {"firstAssetId", "onboardingFirstAssetId", K::Str},
        {"guideUpdatedAt", "onboardingGuideUpdatedAt", K::Num}},
       [](const Json& s) { return anyOtherSet(s, {}); }},
      {"prefs.health", "prefsHealth", true,
       {{"reportEnabled", "healthReportEnabled", K::Bool, true},
        {"staleThresholdMonths", "healthStaleThresholdMonths", K::Num, 12},
        {"autoScanOnOpen", "healthAutoScanOnOpen", K::Bool, true},
        {"lastScanAt", "healthLastScanAt", K::Num},
        {"lastScanCredentialCount", "healthLastScanCredentialCount", K::Num},
        {"lastScanFindingCount", "healthLastScanFindingCount", K::Num},
        {"suggestTagsEnabled", "suggestTagsEnabled", K::Bool, true}},
       [](const Json& s) {
         // Direct comparison with the defaults of the table above; the two have to change
         // together, or a changed default would be written as if the user had chosen it.
         return s["reportEnabled"] != true || s["staleThresholdMonths"] != 12 || s["autoScanOnOpen"] != true ||
                s["suggestTagsEnabled"] != true || has(s, "lastScanAt") || has(s, "lastScanCredentialCount") ||
                has(s, "lastScanFindingCount");
       }},
      {"prefs.security", "prefsSecurity", true,
       {{"retentionDays", "securityLogRetentionDays", K::Num, 90},
        {"maxRows", "securityLogMaxRows", K::Num, 500},
        {"pwShareFastUnlockDays", "pwShareFastUnlockDays", K::Num, 30}},
       [](const Json& s) {
         // The day count is asked for with has first because defaultSection removes that field, so
         // a default section reaches this test without it.
         return s["retentionDays"] != 90 || s["maxRows"] != 500 ||
                (has(s, "pwShareFastUnlockDays") && s["pwShareFastUnlockDays"] != 30);
       }},
      {"prefs.expiry", "prefsExpiry", true,
       {{"reminderOffsetsDays", nullptr, K::Special}},
       [](const Json& s) { return s["reminderOffsetsDays"].dump() != kDefaultOffsets.dump(); }},
      {"prefs.travel", "prefsTravel", true,
       {{"enabled", "travelModeEnabled", K::Bool, false},
        {"filterMode", "travelModeFilterMode", K::Enum, "hide_categories", false,
         {"hide_categories", "hide_tags", "decoy_list"}},
        {"hiddenCategories", "travelHiddenCategories", K::StrList, Json::array()},
        {"hiddenTagIds", "travelHiddenTagIds", K::StrList, Json::array()},
        {"decoyItemIds", "travelDecoyItemIds", K::StrList, Json::array(), false, {20}},
        {"geofenceAutoEnable", "travelGeofenceAutoEnable", K::Bool, false},
        {"geofenceCenterLat", "travelGeofenceCenterLat", K::Num},
        {"geofenceCenterLng", "travelGeofenceCenterLng", K::Num},
        {"geofenceRadiusMeters", "travelGeofenceRadiusMeters", K::Num}},
       [](const Json& s) {
         // Untouched travel settings have no row. The three lists always exist after reading, with
         // an empty array as default, so empty() can be called on them directly.
         return s["enabled"] == true || s["filterMode"] != "hide_categories" || !s["hiddenCategories"].empty() ||
                !s["hiddenTagIds"].empty() || !s["decoyItemIds"].empty() || s["geofenceAutoEnable"] == true ||
                has(s, "geofenceCenterLat") || has(s, "geofenceCenterLng") || has(s, "geofenceRadiusMeters");
       }},
      {"prefs.duress", "prefsDuress", true,
       {{"enabled", "duressPinEnabled", K::Bool, false},
        {"verifierCiphertext", "duressVerifierCiphertext", K::NonEmpty},
        {"verifierIv", "duressVerifierIv", K::NonEmpty},
        {"decoyVaultId", "duressDecoyVaultId", K::NonEmpty}},
       [](const Json& s) { return isTrue(s, "enabled") || anyOtherSet(s, {"enabled"}); }},
      {"prefs.backup", "prefsBackup", false,
       {{"lastExportAt", "lastBackupExportAt", K::Num},
        {"lastItemCount", "lastBackupItemCount", K::Num},
        {"lastAttachmentCount", "lastBackupAttachmentCount", K::Num},
        {"lastSha256Hex", "lastBackupSha256Hex", K::Str},
        {"lastReplicaExportWatermark", "lastReplicaExportWatermark", K::Num},
        {"remindersEnabled", "backupRemindersEnabled", K::Bool, true},
        {"reminderIntervalDays", "backupReminderIntervalDays", K::Enum, 30, false, {7, 14, 30, 90}}},
       [](const Json& s) {
         // The two reminder settings have defaults and are therefore compared by value; any other
         // field set at all is enough to keep the row.
         return anyOtherSet(s, {"remindersEnabled", "reminderIntervalDays"}) || s["remindersEnabled"] != true ||
                s["reminderIntervalDays"] != 30;
       }},
      {"prefs.featureToggles", "prefsFeatureToggles", true,
       {{"toggles", nullptr, K::Special}},
       [](const Json& s) { return has(s, "toggles") && !s["toggles"].empty(); }},
      {"prefs.legacy", "prefsLegacy", false,
       {{"activePlanId", nullptr, K::Special}, {"pendingHeartbeat", nullptr, K::Special}},
       [](const Json& s) { return has(s, "activePlanId") || has(s, "pendingHeartbeat"); }},
      {"prefs.microApps", "prefsMicroApps", true,
       {{"apps", nullptr, K::Special}},
       [](const Json& s) { return has(s, "apps") && !s["apps"].empty(); }},
  };
  return defs;
}

// Returns nullptr for a key that is not a section, such as a feed key. The pointer leads into a
// static table and stays valid while the program runs.
const SectionDef* findDef(std::string_view key) {
  for (const auto& d : sectionDefs())
    if (key == d.key) return &d;
  return nullptr;
}

// Version 1 is accepted for every section and version 2 for threshold.integrity alone. The value
// is compared as a double, so 1.0 passes like 1.
bool validVersion(std::string_view key, const Json& raw) {
  if (!raw.contains("v") || !raw["v"].is_number()) return false;
  double v = raw["v"].get<double>();
  return v == 1 || (key == "threshold.integrity" && v == 2);
}

// Takes the field from the raw object if it has the right kind, otherwise falls to the default. A
// value of the wrong type is thus treated like a missing one instead of failing the section: a
// reminder interval of 20 is not among 7, 14, 30 and 90 and reads as 30.
std::optional<Json> pick(const FieldDef& f, const Json& raw) {
  if (raw.contains(f.field)) {
    const Json& value = raw[f.field];
    switch (f.kind) {
      case Kind::Str:
        if (value.is_string()) return value;
        break;
      case Kind::NonEmpty:
        if (value.is_string() && !value.get<std::string>().empty()) return value;
        break;
      case Kind::Num:
        if (value.is_number() && std::isfinite(value.get<double>())) return value;
        break;
      case Kind::Bool:
        if (value.is_boolean()) return value;
        break;
      case Kind::TrueOnly:
        // The number 1 does not equal true in this JSON library, so only a real boolean passes.
        if (value == true) return value;
        break;
      case Kind::Enum:
        for (const auto& option : f.options)
          if (value == option) return value;
        break;
      case Kind::StrList:
        if (value.is_array()) {
          Json out = Json::array();
          // The first option is the largest count, 20 for decoyItemIds; a list without options has
          // no limit.
          size_t limit = f.options.empty() ? SIZE_MAX : f.options[0].get<size_t>();
          for (const auto& item : value) {
            if (out.size() >= limit) break;
            // Bad items are skipped one by one and do not spoil the list: ["a", "", 5, "a", "b"]
            // becomes ["a", "b"].
            if (!item.is_string() || item.get<std::string>().empty()) continue;
            if (std::find(out.begin(), out.end(), item) == out.end()) out.push_back(item);
          }
          return out;
        }
        break;
      case Kind::Special:
        return std::nullopt;
    }
  }
  if (!f.def.is_null()) return f.def;
  return std::nullopt;
}

// Read apart from the table because null has to survive here: a field present as null stays null,
// while one of the wrong type is left out.
Json parseLegacyFields(const Json& raw) {
  Json out = {{"v", 1}};
  if (raw.contains("activePlanId") && (raw["activePlanId"].is_string() || raw["activePlanId"].is_null()))
    out["activePlanId"] = raw["activePlanId"];
  if (raw.contains("pendingHeartbeat")) {
    const Json& h = raw["pendingHeartbeat"];
    if (h.is_null()) {
      out["pendingHeartbeat"] = nullptr;
    } else if (h.is_object() && h.contains("planId") && h["planId"].is_string() && h.contains("relayShareId") &&
               h["relayShareId"].is_string() && h.contains("lastHeartbeatAt") && h["lastHeartbeatAt"].is_number() &&
               h.contains("releaseNotBeforeAt") && h["releaseNotBeforeAt"].is_number()) {
      // Built from the four checked fields rather than copied, so unknown members of the heartbeat
      // are not carried on. If one of the four is missing or has the wrong type, the whole
      // heartbeat is left out.
      out["pendingHeartbeat"] = {{"planId", h["planId"]},
                                 {"relayShareId", h["relayShareId"]},
                                 {"lastHeartbeatAt", h["lastHeartbeatAt"]},
                                 {"releaseNotBeforeAt", h["releaseNotBeforeAt"]}};
    }
  }
  return out;
}

// Keeps only boolean members. {"a": true, "b": "yes"} becomes {"a": true}, and anything but an
// object gives an empty object.
Json toggleObject(const Json& value) {
  Json out = Json::object();
  if (!value.is_object()) return out;
  for (auto it = value.begin(); it != value.end(); ++it)
    if (it->is_boolean()) out[it.key()] = *it;
  return out;
}

// Filters the list of installed micro apps. A record without id, version, install time or
// permission list is dropped while its neighbours stay; unknown members of a record are not
// copied.
Json parseMicroAppRecords(const Json& value) {
  Json out = Json::array();
  if (!value.is_array()) return out;
  for (const auto& r : value) {
    if (!r.is_object()) continue;
    if (!nonEmptyStr(r, "appId") || !nonEmptyStr(r, "manifestVersion")) continue;
    if (!has(r, "installedAt") || !r["installedAt"].is_number()) continue;
    if (!has(r, "grantedPermissions") || !r["grantedPermissions"].is_array()) continue;
    Json perms = Json::array();
    bool ok = true;
    // One permission that is no string or cannot be parsed drops the whole record, since keeping
    // the rest would leave an app with a different set of grants from the one recorded.
    for (const auto& p : r["grantedPermissions"]) {
      if (!p.is_string()) {
        ok = false;
        break;
      }
      try {
        perms.push_back(microapps::parseMicroAppPermission(p.get<std::string>()));
      } catch (const microapps::SdkManifestParseError&) {
        ok = false;
        break;
      }
    }
    if (!ok) continue;
    Json rec = {{"appId", r["appId"]},
                {"manifestVersion", r["manifestVersion"]},
                {"installedAt", r["installedAt"]},
                {"grantedPermissions", perms}};
    // Routes are judged more gently than permissions: a route without path or label is skipped
    // alone, and the record loses the routes member only when no route is left.
    if (r.contains("routes") && r["routes"].is_array()) {
      Json routes = Json::array();
      for (const auto& route : r["routes"]) {
        if (!route.is_object() || !has(route, "path") || !route["path"].is_string() || !has(route, "label") ||
            !route["label"].is_string())
          continue;
        Json e = {{"path", route["path"]}, {"label", route["label"]}};
        if (has(route, "titleKey") && route["titleKey"].is_string()) e["titleKey"] = route["titleKey"];
        routes.push_back(e);
      }
      if (!routes.empty()) rec["routes"] = routes;
    }
    out.push_back(rec);
  }
  return out;
}

// Reads JSON through the bounded parser and turns any parse failure into nullopt, so callers
// decide for themselves whether bad text means a skipped row, an empty list or a default.
std::optional<Json> parseJsonText(std::string_view text) {
  obx::util::JsonParse parsed = obx::util::parseBoundedJson(text);
  if (!parsed) return std::nullopt;
  return std::move(parsed.value);
}

// Reads a versioned section object; `raw` is already known to be an object of a valid version.
Json readFields(const SectionDef& def, const Json& raw) {
  // The key selects the extra handling below for the fields marked Special, which pick passes
  // over.
  std::string_view key = def.key;
  if (key == "prefs.legacy") return parseLegacyFields(raw);
  // The version is carried over from the input, since for threshold.integrity it decides whether a
  // MAC belongs to the section.
  Json out = {{"v", raw["v"]}};
  for (const auto& f : def.fields) {
    if (auto v = pick(f, raw)) out[f.field] = *v;
  }
  if (key == "threshold.integrity") {
    // A version 2 section without a usable MAC gets an empty string, so the loss stays visible to
    // the stored test instead of the section passing for version 1.
    if (raw["v"] == 2) out["macB64"] = has(raw, "macB64") && raw["macB64"].is_string() ? raw["macB64"] : Json("");
  } else if (key == "prefs.onboarding") {
    if (raw.contains("checklistCompletedIds") && raw["checklistCompletedIds"].is_array()) {
      Json ids = Json::array();
      for (const auto& id : raw["checklistCompletedIds"])
        if (id.is_string()) ids.push_back(id);
      if (!ids.empty()) out["checklistCompletedIds"] = ids;
    }
  } else if (key == "prefs.expiry") {
    // Whole numbers are kept, including ones written as 30.0, and everything else is skipped: [30,
    // 7.5, "x"] becomes [30]. Range and count are not limited here; normalizeExpiryReminderOffsets
    // does that. A list with nothing left reads as the default offsets.
    Json offsets = Json::array();
    if (raw.contains("reminderOffsetsDays") && raw["reminderOffsetsDays"].is_array())
      for (const auto& o : raw["reminderOffsetsDays"])
        if (o.is_number_integer() || (o.is_number_float() && std::floor(o.get<double>()) == o.get<double>()))
          offsets.push_back(static_cast<int64_t>(o.get<double>()));
    out["reminderOffsetsDays"] = offsets.empty() ? kDefaultOffsets : offsets;
  } else if (key == "prefs.featureToggles") {
    // The member is left out rather than stored empty, which is what the stored test and
    // flattenSection look for.
    Json toggles = toggleObject(raw.value("toggles", Json::object()));
    if (!toggles.empty()) out["toggles"] = toggles;
  } else if (key == "prefs.microApps") {
    Json apps = parseMicroAppRecords(raw.value("apps", Json::array()));
    if (!apps.empty()) out["apps"] = apps;
  }
  return out;
}

int64_t nowMsFromSystem() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Gives "?, ?, ?" for 3 and an empty string for 0. Callers return early on an empty key list or
// always have keys, so no empty IN list is built. The keys themselves are bound as parameters.
std::string sqlPlaceholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out;
}

// The conflict clause relies on store_key being unique in the table; it makes a second write of
// the same section replace text and time together.
constexpr const char* kUpsertSql =
    "INSERT INTO vault_meta (store_key, payload_json, updated_at) VALUES (?, ?, ?) ON CONFLICT(store_key) DO UPDATE "
    "SET payload_json = excluded.payload_json, updated_at = excluded.updated_at";
constexpr const char* kDeleteSql = "DELETE FROM vault_meta WHERE store_key = ?";

}  // namespace

// Public view of the section table, in table order and built once on first use.
const std::vector<MetaSectionKey>& vaultMetaStoreKeys() {
  static const std::vector<MetaSectionKey> keys = [] {
    std::vector<MetaSectionKey> out;
    for (const auto& d : sectionDefs()) out.push_back({d.key, d.name, d.portable});
    return out;
  }();
  return keys;
}

std::vector<std::string> vaultMetaStoreKeyList() {
  std::vector<std::string> out;
  for (const auto& k : vaultMetaStoreKeys()) out.emplace_back(k.storeKey);
  return out;
}

// The keys whose sections may go into a backup for another device. Device sections, sync, backup
// and legacy preferences are not among them.
std::vector<std::string> portableVaultMetaKeys() {
  std::vector<std::string> out;
  for (const auto& k : vaultMetaStoreKeys())
    if (k.portable) out.emplace_back(k.storeKey);
  return out;
}

const char* sectionNameForKey(std::string_view storeKey) {
  const SectionDef* d = findDef(storeKey);
  return d ? d->name : nullptr;
}

// The only section that can be refused: a wrong version or a missing one of the four required
// fields gives nullopt, where other sections fall back to defaults. Verifier, kind and password
// time may be missing.
std::optional<Json> parseIdentitySection(const Json& raw) {
  if (!raw.is_object() || !validVersion("identity", raw)) return std::nullopt;
  Json out = readFields(*findDef("identity"), raw);
  for (const char* required : {"vaultId", "displayName", "saltHex", "createdAt"})
    if (!out.contains(required)) return std::nullopt;
  return out;
}

// The section as it looks when its row is absent. Reading an object that holds nothing but a
// version fills in the table's defaults, so this result cannot drift from what readFields gives.
// Identity and unknown keys give null.
Json defaultSection(std::string_view storeKey) {
  const SectionDef* def = findDef(storeKey);
  if (!def || storeKey == "identity") return nullptr;
  Json out = readFields(*def, Json{{"v", 1}});
  // Without a row the day count is absent, not 30, so a reader of the flat record can tell an
  // unset value from a section that was read with its default.
  if (storeKey == "prefs.security") out.erase("pwShareFastUnlockDays");
  return out;
}

// Turns any JSON into a usable section. Nullopt comes back only for an unknown key or a refused
// identity; for other sections a wrong shape or version gives the defaults.
std::optional<Json> parseSectionPayload(std::string_view storeKey, const Json& raw) {
  const SectionDef* def = findDef(storeKey);
  if (!def) return std::nullopt;
  if (storeKey == "identity") return parseIdentitySection(raw);
  if (!raw.is_object() || !validVersion(storeKey, raw)) return defaultSection(storeKey);
  return readFields(*def, raw);
}

// The result can be dereferenced without a check because did is in the table and is not identity,
// the two cases that could give nullopt. The same holds for prefs.legacy below.
Json parseDidSection(const Json& raw) { return *parseSectionPayload("did", raw); }
Json parseLegacyPrefs(const Json& raw) { return *parseSectionPayload("prefs.legacy", raw); }

// Decides between a row and no row for a section. Pass a parsed section, as the tests in the table
// count on defaults being filled in.
bool sectionIsStored(std::string_view storeKey, const Json& section) {
  const SectionDef* def = findDef(storeKey);
  return def && section.is_object() && def->stored(section);
}

// Renames a section's fields to their flat names; sectionFromMeta is the way back. The fields
// marked Special get a flat form of their own at the end, mostly as JSON text.
Json flattenSection(std::string_view storeKey, const Json& section) {
  Json flat = Json::object();
  const SectionDef* def = findDef(storeKey);
  if (!def || !section.is_object()) return flat;
  for (const auto& f : def->fields) {
    if (!f.flat || !has(section, f.field)) continue;
    const Json& v = section[f.field];
    // Hides fillers that only mean "not set": a rotationEpoch of 0 leaves keyDidRotationEpoch out
    // of the record, while a threshold polynomialVersion of 0, which lacks the flag, is passed on.
    if (f.flatAbsentWhenEmpty && (v == 0 || v == "")) continue;
    flat[f.flat] = v;
  }
  if (storeKey == "threshold.integrity") {
    // The version has no flat name of its own. The presence of the MAC stands for version 2, and
    // sectionFromMeta reads it that way.
    if (section["v"] == 2 && nonEmptyStr(section, "macB64")) flat["thresholdIntegrityMacB64"] = section["macB64"];
  } else if (storeKey == "prefs.onboarding") {
    if (has(section, "checklistCompletedIds") && !section["checklistCompletedIds"].empty())
      flat["onboardingChecklistCompletedIds"] = section["checklistCompletedIds"].dump();
  } else if (storeKey == "prefs.expiry") {
    flat["expiryReminderOffsetsDays"] = section["reminderOffsetsDays"];
  } else if (storeKey == "prefs.featureToggles") {
    if (has(section, "toggles") && !section["toggles"].empty()) flat["featureTogglesJson"] = section["toggles"].dump();
  } else if (storeKey == "prefs.legacy") {
    // The whole section is written as text, version included, because sectionFromMeta parses this
    // text and treats it as the raw section.
    if (def->stored(section)) flat["legacyPrefsJson"] = section.dump();
  } else if (storeKey == "prefs.microApps") {
    if (has(section, "apps") && !section["apps"].empty()) flat["installedMicroAppsJson"] = section["apps"].dump();
  }
  return flat;
}

// Finds the section that owns a flat field, or nullptr for a name no section knows. The index is
// built once from the table.
const char* storeKeyForMetaField(std::string_view field) {
  static const std::map<std::string, const char*, std::less<>> index = [] {
    std::map<std::string, const char*, std::less<>> out;
    for (const auto& d : sectionDefs())
      for (const auto& f : d.fields)
        if (f.flat) out[f.flat] = d.key;
    // Fields marked Special have no flat name in the table, so their flat names are entered by
    // hand. A name that flattenSection writes but this list lacks would be dropped from patches
    // and imports.
    out["thresholdIntegrityMacB64"] = "threshold.integrity";
    out["onboardingChecklistCompletedIds"] = "prefs.onboarding";
    out["expiryReminderOffsetsDays"] = "prefs.expiry";
    out["featureTogglesJson"] = "prefs.featureToggles";
    out["legacyPrefsJson"] = "prefs.legacy";
    out["installedMicroAppsJson"] = "prefs.microApps";
    return out;
  }();
  auto it = index.find(field);
  return it == index.end() ? nullptr : it->second;
}

// Sorts a patch by owning section; updateVaultMeta uses the keys to know which rows to rewrite.
// {"syncEnabled": true, "lastSyncAt": 5} gives one group, sync, with both fields. Names without an
// owner are left out, and nulls are kept because they ask for removal.
std::map<std::string, Json> groupVaultMetaUpdatesBySection(const Json& patch) {
  std::map<std::string, Json> out;
  if (!patch.is_object()) return out;
  for (auto it = patch.begin(); it != patch.end(); ++it)
    if (const char* key = storeKeyForMetaField(it.key())) out[key][it.key()] = *it;
  return out;
}

// Rebuilds one section from the flat record by collecting its fields into a raw object and sending
// that through parseSectionPayload, so written sections obey the same checks as read ones. Null
// means an unknown key or an identity that is not complete.
Json sectionFromMeta(std::string_view storeKey, const VaultMeta& meta) {
  const SectionDef* def = findDef(storeKey);
  if (!def) return nullptr;
  Json raw = {{"v", 1}};
  for (const auto& f : def->fields)
    if (f.flat && has(meta, f.flat)) raw[f.field] = meta[f.flat];
  // Reads a flat field that should hold text; a missing field and one of another type both give
  // nullopt, and the section then goes without it.
  auto text = [&](const char* field) -> std::optional<std::string> {
    if (has(meta, field) && meta[field].is_string()) return meta[field].get<std::string>();
    return std::nullopt;
  };
  if (storeKey == "threshold.integrity") {
    // A MAC in the record makes the section version 2; without one it stays at version 1 and
    // carries no MAC.
    if (auto mac = text("thresholdIntegrityMacB64")) {
      raw["v"] = 2;
      raw["macB64"] = *mac;
    }
  } else if (storeKey == "prefs.onboarding") {
    if (auto t = text("onboardingChecklistCompletedIds"))
      if (auto ids = parseJsonText(*t)) raw["checklistCompletedIds"] = *ids;
  } else if (storeKey == "prefs.expiry") {
    if (has(meta, "expiryReminderOffsetsDays")) raw["reminderOffsetsDays"] = meta["expiryReminderOffsetsDays"];
  } else if (storeKey == "prefs.featureToggles") {
    if (auto t = text("featureTogglesJson")) raw["toggles"] = parseFeatureTogglesJson(*t);
  } else if (storeKey == "prefs.legacy") {
    // The text holds the entire section, so it replaces the raw object. Text that cannot be parsed
    // leaves just the version, which reads as an empty legacy section.
    raw = Json{{"v", 1}};
    if (auto t = text("legacyPrefsJson"))
      if (auto parsed = parseJsonText(*t)) raw = *parsed;
  } else if (storeKey == "prefs.microApps") {
    if (auto t = text("installedMicroAppsJson")) raw["apps"] = parseInstalledMicroApps(*t);
  }
  auto parsed = parseSectionPayload(storeKey, raw);
  return parsed ? *parsed : Json(nullptr);
}

// Merges the sections into one record. Identity has to be there, otherwise there is no record at
// all; any other missing section adds its defaults, so syncEnabled, for instance, reads as false
// even when there is no sync row.
std::optional<VaultMeta> flattenSections(const std::map<std::string, Json>& sectionsByKey) {
  auto identity = sectionsByKey.find("identity");
  if (identity == sectionsByKey.end() || !identity->second.is_object()) return std::nullopt;
  VaultMeta meta = Json::object();
  for (const auto& d : sectionDefs()) {
    auto it = sectionsByKey.find(d.key);
    Json section = it != sectionsByKey.end() ? it->second : defaultSection(d.key);
    meta.update(flattenSection(d.key, section));
  }
  return meta;
}

// Text that is not JSON, or JSON that is not an array, gives an empty array. The serializer below
// runs the same filter, so records that would be dropped on reading are not written either.
Json parseInstalledMicroApps(std::string_view jsonText) {
  auto parsed = parseJsonText(jsonText);
  return parsed ? parseMicroAppRecords(*parsed) : Json::array();
}
std::string serializeInstalledMicroApps(const Json& apps) { return parseMicroAppRecords(apps).dump(); }
Json parseFeatureTogglesJson(std::string_view jsonText) {
  auto parsed = parseJsonText(jsonText);
  return parsed ? toggleObject(*parsed) : Json::object();
}
std::string serializeFeatureToggles(const Json& toggles) { return toggleObject(toggles).dump(); }

// Ciphertext and IV of the password share must both be set, the same condition under which the
// threshold section keeps its row.
bool isThresholdVault(const VaultMeta& meta) {
  return nonEmptyStr(meta, "thresholdPasswordShareCiphertextB64") && nonEmptyStr(meta, "thresholdPasswordShareIvB64");
}

// Repairs a list instead of refusing it: whole days from 1 to 365, each once, largest first, five
// at most. [7, 30, 7, 400, 1.5] becomes {30, 7}.
std::vector<int> normalizeExpiryReminderOffsets(const Json& offsets) {
  std::vector<int> out;
  if (!offsets.is_array()) return out;
  for (const auto& o : offsets) {
    if (!o.is_number()) continue;
    double d = o.get<double>();
    if (std::floor(d) != d || d < 1 || d > 365) continue;
    int v = static_cast<int>(d);
    if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  }
  std::sort(out.begin(), out.end(), std::greater<>());
  // Cut after sorting, so the five largest offsets stay.
  if (out.size() > 5) out.resize(5);
  return out;
}

// The strict counterpart for user input: returns the message for the first rule broken, or
// nullopt. Repeated values are counted towards the five and are not an error; normalizing removes
// them later.
std::optional<std::string> validateExpiryReminderOffsets(const Json& offsets) {
  if (!offsets.is_array() || offsets.empty()) return "At least one reminder offset is required.";
  if (offsets.size() > 5) return "At most 5 offsets are allowed.";
  for (const auto& o : offsets) {
    if (!o.is_number() || std::floor(o.get<double>()) != o.get<double>() || o.get<double>() < 1 ||
        o.get<double>() > 365)
      return "Each offset must be between 1 and 365 days.";
  }
  return std::nullopt;
}

// Does not rely on the list being sorted. An empty list gives 90, the largest of the default
// offsets.
int largestExpiryReminderOffset(const std::vector<int>& offsets) {
  return offsets.empty() ? 90 : *std::max_element(offsets.begin(), offsets.end());
}

// Maps a category to its first suggested item; a category outside the table gives nullopt. The
// categories are the same five that personaId accepts.
std::optional<OnboardingChecklistItem> onboardingChecklistItem(std::string_view category) {
  static const std::map<std::string, OnboardingChecklistItem, std::less<>> items = {
      {"crypto", {"crypto-primary-wallet", "Primary wallet", "onboarding.checklist.hint.crypto-primary-wallet"}},
      {"bank", {"bank-primary-checking", "Primary checking account", "onboarding.checklist.hint.bank-primary-checking"}},
      {"document", {"doc-passport", "Passport", "onboarding.checklist.hint.doc-passport"}},
      {"credential", {"cred-primary-email", "Primary email login", "onboarding.checklist.hint.cred-primary-email"}},
      {"note", {"note-first-secure", "My first secure note", "onboarding.checklist.hint.note-first-secure"}},
  };
  auto it = items.find(category);
  if (it == items.end()) return std::nullopt;
  return it->second;
}

// Only the id of the same lookup, with nullopt passed on for an unknown category.
std::optional<std::string> onboardingChecklistId(std::string_view category) {
  auto item = onboardingChecklistItem(category);
  return item ? std::optional<std::string>(item->id) : std::nullopt;
}

std::string onboardingCreateTitleKey(std::string_view category) {
  return "onboarding.create.title." + std::string(category);
}

// Only the exact role "publisher" selects the content key; any other role gives the subscribed
// one. Feed f1 becomes "feed.content_key.f1" or "feed.subscribed_key.f1".
std::string feedKeyMetaKey(std::string_view feedId, std::string_view role) {
  return (role == "publisher" ? "feed.content_key." : "feed.subscribed_key.") + std::string(feedId);
}
std::string feedRelayChannelMetaKey(std::string_view feedId) { return "feed.relay_channel." + std::string(feedId); }
// Has to name the same three prefixes as the two builders above and the query in
// listFeedMetaSectionsUpdatedSince. A key shorter than a prefix simply does not match.
bool isFeedMetaKey(std::string_view key) {
  for (std::string_view prefix : {"feed.content_key.", "feed.subscribed_key.", "feed.relay_channel."})
    if (key.substr(0, prefix.size()) == prefix) return true;
  return false;
}
// Puts a feed value inside an object with one member, so it can travel as a section row without
// being read as one. Unwrapping returns a value without that member unchanged, so both forms are
// accepted.
Json wrapFeedOpaque(const Json& value) { return Json{{"feedOpaque", value}}; }
Json unwrapFeedOpaque(const Json& value) {
  if (value.is_object() && value.contains("feedOpaque")) return value["feedOpaque"];
  return value;
}

// Accepts "all_verified", or "tagged" with at least one usable tag, and rebuilds the object so
// that other members are dropped. Nullopt means that no audience could be read.
std::optional<Json> parseFeedAudience(const Json& value) {
  if (!value.is_object() || !value.contains("mode")) return std::nullopt;
  if (value["mode"] == "all_verified") return Json{{"mode", "all_verified"}};
  if (value["mode"] != "tagged" || !value.contains("audienceTags") || !value["audienceTags"].is_array())
    return std::nullopt;
  Json tags = Json::array();
  for (const auto& t : value["audienceTags"]) {
    if (!t.is_string()) continue;
    std::string s = t.get<std::string>();
    // Blanks around a tag are cut off and a tag of blanks only is skipped: ["  vip ", " "] becomes
    // ["vip"].
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) continue;
    auto e = s.find_last_not_of(" \t\r\n");
    tags.push_back(s.substr(b, e - b + 1));
  }
  if (tags.empty()) return std::nullopt;
  return Json{{"mode", "tagged"}, {"audienceTags", tags}};
}

// Splits an audience into its two column values, with the tags as JSON text. One that cannot be
// parsed gives null in both columns, which feedAudienceFromColumns reads as no audience.
Json feedAudienceToColumns(const Json& audience) {
  auto parsed = parseFeedAudience(audience);
  if (!parsed) return Json{{"audienceMode", nullptr}, {"audienceTagsJson", nullptr}};
  if ((*parsed)["mode"] == "all_verified") return Json{{"audienceMode", "all_verified"}, {"audienceTagsJson", nullptr}};
  return Json{{"audienceMode", "tagged"}, {"audienceTagsJson", (*parsed)["audienceTags"].dump()}};
}

// The way back from the columns. The tags go through parseFeedAudience again, so a stored list
// without a usable tag gives nullopt too.
std::optional<Json> feedAudienceFromColumns(const Json& mode, const Json& tagsJson) {
  if (mode == "all_verified") return Json{{"mode", "all_verified"}};
  if (mode != "tagged" || !tagsJson.is_string()) return std::nullopt;
  auto tags = parseJsonText(tagsJson.get<std::string>());
  if (!tags) return std::nullopt;
  return parseFeedAudience(Json{{"mode", "tagged"}, {"audienceTags", *tags}});
}

// ---- The store ----

VaultMetaStore::VaultMetaStore(data::VaultSqlClient& client, Clock nowMs)
    : client_(client), now_(nowMs ? std::move(nowMs) : Clock(nowMsFromSystem)) {}

// Loads all sections with one query on the caller's session, so it can take part in a transaction.
// A row with bad JSON or without text is skipped and its section reads as default; if that row is
// identity, the result is nullopt.
std::optional<VaultMeta> VaultMetaStore::readMeta(const data::VaultDbSession& session) {
  auto keys = vaultMetaStoreKeyList();
  Json params = Json::array();
  for (const auto& k : keys) params.push_back(k);
  Json rows = session.queryRows(
      "SELECT store_key, payload_json FROM vault_meta WHERE store_key IN (" + sqlPlaceholders(keys.size()) + ")", params);
  std::map<std::string, Json> sections;
  for (const auto& row : rows) {
    if (!row[0].is_string() || !row[1].is_string()) continue;
    std::string key = row[0];
    if (!findDef(key)) continue;
    auto raw = parseJsonText(row[1].get<std::string>());
    if (!raw) continue;
    if (auto section = parseSectionPayload(key, *raw)) sections[key] = *section;
  }
  return flattenSections(sections);
}

// Writes the named sections out of a full flat record and leaves the others alone. The callers
// wrap it in a transaction, so that a failure part-way does not leave some sections new and others
// old.
void VaultMetaStore::writeSections(const data::VaultDbSession& session, const VaultMeta& meta,
                                   const std::vector<std::string>& keys) {
  // Taken once, so all sections of one write carry the same time and fall on the same side of a
  // later watermark.
  const int64_t now = now_();
  for (const auto& d : sectionDefs()) {
    // Going through the table rather than through keys fixes the order and writes a repeated key
    // once.
    if (std::find(keys.begin(), keys.end(), d.key) == keys.end()) continue;
    Json section = sectionFromMeta(d.key, meta);
    if (std::string_view(d.key) == "identity" && section.is_null()) throw Error(kIdentityRequired);
    // A section back at its defaults loses its row. Security settings of 90 days, 500 rows and 30
    // unlock days, for example, are deleted instead of stored.
    if (sectionIsStored(d.key, section))
      session.execute(kUpsertSql, {d.key, section.dump(), now});
    else
      session.execute(kDeleteSql, {d.key});
  }
}

std::optional<VaultMeta> VaultMetaStore::getVaultMeta(const std::string& vaultId) {
  auto session = client_.openVaultDb(vaultId);
  return readMeta(session);
}

// Applies a partial change to the flat record and rewrites only the sections it touches. The
// callback runs after those writes inside the same transaction, so its work stands or falls with
// them.
void VaultMetaStore::updateVaultMeta(const std::string& vaultId, const Json& patch,
                                     const std::function<void(const data::VaultDbSession&)>& alsoInTx) {
  auto groups = groupVaultMetaUpdatesBySection(patch);
  auto session = client_.openVaultDb(vaultId);
  // The read and the write share one transaction: a concurrent patch either sees this one's result
  // or is seen by it, so neither overwrites the other's sections with stale values.
  session.withTransaction([&] {
    auto current = readMeta(session);
    if (!current) throw Error(kVaultMetaNotFound);
    // A patch without a known field ends here: nothing is written and the callback is not called.
    // The check for existing metadata has already been made by then.
    if (groups.empty()) return;
    VaultMeta merged = *current;
    for (auto it = patch.begin(); it != patch.end(); ++it) {
      // Null removes the field from the record, so its section falls back to the default when
      // rebuilt: {"syncEnabled": null} ends as false.
      if (it->is_null())
        merged.erase(it.key());
      else
        merged[it.key()] = *it;
    }
    std::vector<std::string> keys;
    // Only these sections get a new time, so an unrelated section does not appear as changed to a
    // reader that works with a watermark.
    for (const auto& [key, part] : groups) keys.push_back(key);
    writeSections(session, merged, keys);
    if (alsoInTx) alsoInTx(session);
  });
}

// Replaces the metadata as a whole. Fields missing from the given record are not merged from the
// old one, and sections left with defaults lose their rows; use updateVaultMeta for partial
// changes.
void VaultMetaStore::upsertVaultMeta(const std::string& vaultId, const VaultMeta& meta) {
  auto session = client_.openVaultDb(vaultId);
  session.withTransaction([&] { writeSections(session, meta, vaultMetaStoreKeyList()); });
}

// Nullopt means that no readable row exists. A row that exists but has an unknown version gives
// the section's defaults, except for identity, which gives nullopt as well.
std::optional<Json> VaultMetaStore::getMetaSection(const std::string& vaultId, const std::string& storeKey) {
  auto raw = getMetaSectionRaw(vaultId, storeKey);
  if (!raw) return std::nullopt;
  return parseSectionPayload(storeKey, *raw);
}

// Reads several sections with one query. The result is keyed by section name, not by row key, so
// "vault_key_wrap" comes back as "vaultKeyWrap". Sections without a row are left out and not
// filled with defaults.
Json VaultMetaStore::getMetaSections(const std::string& vaultId, const std::vector<std::string>& storeKeys) {
  Json out = Json::object();
  std::vector<std::string> keys;
  for (const auto& k : storeKeys)
    if (findDef(k) && std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
  // Nothing valid was asked for: answering here avoids opening the vault and building an empty IN
  // list.
  if (keys.empty()) return out;
  Json params = Json::array();
  for (const auto& k : keys) params.push_back(k);
  auto session = client_.openVaultDb(vaultId);
  Json rows = session.queryRows(
      "SELECT store_key, payload_json FROM vault_meta WHERE store_key IN (" + sqlPlaceholders(keys.size()) + ")", params);
  for (const auto& row : rows) {
    if (!row[0].is_string() || !row[1].is_string()) continue;
    std::string key = row[0];
    if (!findDef(key)) continue;
    auto raw = parseJsonText(row[1].get<std::string>());
    if (!raw) continue;
    if (auto section = parseSectionPayload(key, *raw)) out[sectionNameForKey(key)] = *section;
  }
  return out;
}

std::optional<Json> VaultMetaStore::getIdentitySection(const std::string& vaultId) {
  auto raw = getMetaSectionRaw(vaultId, "identity");
  return raw ? parseIdentitySection(*raw) : std::nullopt;
}

// Builds the section from the listed fields alone, so other members of the input are not stored.
// Null fields are left out.
void VaultMetaStore::upsertIdentitySection(const std::string& vaultId, const Json& identity) {
  Json section = {{"v", 1}};
  for (const char* f : {"vaultId", "displayName", "saltHex", "createdAt", "verifierCiphertext", "verifierIv",
                        "vaultKind", "defaultVaultPasswordEnabledAt"})
    if (has(identity, f)) section[f] = identity[f];
  upsertMetaSectionRaw(vaultId, "identity", section);
}

// Asks only whether the identity row exists, without reading it; getVaultMeta can still find the
// row unusable.
bool VaultMetaStore::hasVaultMeta(const std::string& vaultId) {
  auto session = client_.openVaultDb(vaultId);
  return !session.query("SELECT 1 FROM vault_meta WHERE store_key = ? LIMIT 1", {"identity"})
              .empty();
}

void VaultMetaStore::assertEnrolledReplica(const std::string& vaultId) {
  if (!hasVaultMeta(vaultId)) throw Error(kNotEnrolledReplica);
}

// Takes over the portable sections of a backup while keeping this device's own state. The input is
// parsed and checked first; then, inside one transaction, the local device fields are added, the
// threshold data is checked and all sections are written.
void VaultMetaStore::importPortableMetaSections(const std::string& vaultId, const Json& sections) {
  std::map<std::string, Json> parsed;
  if (sections.is_object()) {
    // Going through the portable keys, not through the input, means that device sections in a
    // backup are ignored.
    for (const auto& key : portableVaultMetaKeys()) {
      if (!sections.contains(key)) continue;
      if (auto section = parseSectionPayload(key, sections[key])) parsed[key] = *section;
    }
  }
  if (!parsed.count("identity")) throw Error(kBackupMissingIdentity);
  auto imported = flattenSections(parsed);
  if (!imported || imported->empty()) throw Error(kInvalidBackupMetadata);

  // This device's own state stays as it is; the rest of the device-local fields start afresh.
  static const std::vector<std::string> kept = {
      "syncEnabled", "cloudRegisteredAt", "lastSyncAt", "syncCursor",
      "webauthnEnabled", "webauthnCredentialIdB64url", "webauthnPublicKeyJwkJson", "webauthnPrfSaltB64",
      "wrappedVaultKeyByWebauthnCiphertextB64", "wrappedVaultKeyByWebauthnIvB64",
      "nativeBiometricEnabled", "nativeBiometricKeyRef", "wrappedVaultKeyByNativeCiphertextB64",
      "wrappedVaultKeyByNativeIvB64", "lastBackupExportAt", "lastBackupItemCount", "lastBackupAttachmentCount",
      "lastBackupSha256Hex", "backupRemindersEnabled", "backupReminderIntervalDays"};
  // True for the listed names and for two families of names matched by their start; rfind with
  // position 0 tests only the beginning of the string.
  auto isKept = [&](const std::string& field) {
    return std::find(kept.begin(), kept.end(), field) != kept.end() || field.rfind("deviceThreshold", 0) == 0 ||
           field.rfind("pwShareFastUnlock", 0) == 0;
  };
  VaultMeta merged = Json::object();
  for (auto it = imported->begin(); it != imported->end(); ++it) {
    const char* key = storeKeyForMetaField(it.key());
    // flattenSections also adds the defaults of sections that the backup did not hold, device ones
    // included, so the fields have to be filtered by their section here.
    bool portable = key && findDef(key)->portable;
    // pwShareFastUnlockDays lives in the portable security section.
    if (portable && (!isKept(it.key()) || std::string_view(key) == "prefs.security")) merged[it.key()] = *it;
  }
  auto session = client_.openVaultDb(vaultId);
  session.withTransaction([&] {
    auto local = readMeta(session);
    // Only a starting value: if the vault already has metadata, the local syncEnabled replaces it
    // in the loop below. A new replica therefore starts with sync off.
    merged["syncEnabled"] = false;
    if (local) {
      for (auto it = local->begin(); it != local->end(); ++it) {
        const char* key = storeKeyForMetaField(it.key());
        // Two conditions, because not all fields of a device section are kept: syncCursor stays,
        // while syncDeviceId is not on the list and is gone after the import.
        if (key && !findDef(key)->portable && isKept(it.key())) merged[it.key()] = *it;
      }
    }
    // Check before anything is written, so a record that fails leaves the vault as it was.
    if (isThresholdVault(merged)) {
      try {
        // The check runs on the merged record, with imported threshold data beside the local
        // device share, since that mix is what will be stored. Whatever it throws becomes one
        // error for the caller, and the transaction ends without a write.
        keys::assertThresholdMetaConsistent(merged);
      } catch (const std::exception&) {
        throw Error(keys::kIntegrityFailed);
      }
    }
    writeSections(session, merged, vaultMetaStoreKeyList());
  });
}

// Lists sections changed after a watermark, in a form reduced for some keys. The comparison is
// strict: with watermark 100 a row from 100 is left out and one from 101 is returned. Zero or less
// returns every requested row.
std::vector<MetaSectionRow> VaultMetaStore::listMetaSectionsUpdatedSince(const std::string& vaultId,
                                                                         const std::vector<std::string>& storeKeys,
                                                                         int64_t watermark) {
  std::vector<MetaSectionRow> out;
  if (storeKeys.empty()) return out;
  Json params = Json::array();
  for (const auto& k : storeKeys) params.push_back(k);
  std::string sql = "SELECT store_key, payload_json, updated_at FROM vault_meta WHERE store_key IN (" +
                    sqlPlaceholders(storeKeys.size()) + ")";
  if (watermark > 0) {
    sql += " AND updated_at > ?";
    params.push_back(watermark);
  }
  auto session = client_.openVaultDb(vaultId);
  for (const auto& row : session.queryRows(sql, params)) {
    if (!row[0].is_string() || !row[1].is_string()) continue;
    std::string key = row[0];
    if (std::find(storeKeys.begin(), storeKeys.end(), key) == storeKeys.end() || !findDef(key)) continue;
    auto raw = parseJsonText(row[1].get<std::string>());
    if (!raw) continue;
    auto section = parseSectionPayload(key, *raw);
    if (!section) continue;
    if (key == "identity") {
      Json reduced = {{"v", 1}};
      // All four exist because parseIdentitySection refuses an identity without them. Verifier,
      // kind and password time do not go out with the row.
      for (const char* f : {"vaultId", "displayName", "saltHex", "createdAt"}) reduced[f] = (*section)[f];
      section = reduced;
    } else if (key == "prefs.duress") {
      // Only the switch is passed on; the verifier and the decoy vault's id stay here.
      section = Json{{"v", 1}, {"enabled", (*section)["enabled"]}};
    }
    // A row whose time is not a number is reported with 0 instead of being dropped.
    out.push_back({key, *section, row[2].is_number() ? row[2].get<int64_t>() : 0});
  }
  return out;
}

// The same listing for feed rows. Their content is not checked against a section but wrapped as it
// is, and unwrapFeedOpaque gives it back.
std::vector<MetaSectionRow> VaultMetaStore::listFeedMetaSectionsUpdatedSince(const std::string& vaultId,
                                                                             int64_t watermark) {
  std::string sql =
      "SELECT store_key, payload_json, updated_at FROM vault_meta WHERE (store_key LIKE 'feed.content_key.%' OR "
      "store_key LIKE 'feed.subscribed_key.%' OR store_key LIKE 'feed.relay_channel.%')";
  Json params = Json::array();
  if (watermark > 0) {
    sql += " AND updated_at > ?";
    params.push_back(watermark);
  }
  std::vector<MetaSectionRow> out;
  auto session = client_.openVaultDb(vaultId);
  for (const auto& row : session.queryRows(sql, params)) {
    // The prefixes are tested again because the underscore in a LIKE pattern matches any
    // character, so the query alone could also return keys that only resemble these.
    if (!row[0].is_string() || !row[1].is_string() || !isFeedMetaKey(row[0].get<std::string>())) continue;
    auto raw = parseJsonText(row[1].get<std::string>());
    if (!raw) continue;
    out.push_back({row[0].get<std::string>(), wrapFeedOpaque(*raw), row[2].is_number() ? row[2].get<int64_t>() : 0});
  }
  return out;
}

// Nullopt covers both a missing row and a time that cannot be expressed as a whole number.
std::optional<int64_t> VaultMetaStore::getMetaSectionRowUpdatedAt(const std::string& vaultId,
                                                                  const std::string& storeKey) {
  auto session = client_.openVaultDb(vaultId);
  data::SqlRows rows = session.query("SELECT updated_at FROM vault_meta WHERE store_key = ?", {storeKey});
  if (rows.empty()) return std::nullopt;
  if (auto exact = rows[0].integer(0)) return *exact;
  // A time stored as a real is cut to an integer. The bound lies just under the largest 64-bit
  // value, about 9.223e18, because converting a larger double would be undefined.
  if (auto real = rows[0].real(0); real && std::isfinite(*real) && std::fabs(*real) < 9.2e18) {
    return static_cast<int64_t>(*real);
  }
  return std::nullopt;
}

// Stamps the row with the store's clock; use the variant below when the time comes from elsewhere.
void VaultMetaStore::upsertMetaSectionRaw(const std::string& vaultId, const std::string& storeKey, const Json& value) {
  upsertMetaSectionWithUpdatedAt(vaultId, storeKey, value, now_());
}

// Writes the value as given, with no section check and no removal of defaults, so it serves feed
// keys as well as sections. What is wrong in a section shows only when it is read and parsed.
void VaultMetaStore::upsertMetaSectionWithUpdatedAt(const std::string& vaultId, const std::string& storeKey,
                                                    const Json& value, int64_t updatedAt) {
  auto session = client_.openVaultDb(vaultId);
  session.execute(kUpsertSql, {storeKey, value.dump(), updatedAt});
}

// Deleting a key without a row changes nothing. For a section the defaults apply from then on.
void VaultMetaStore::deleteMetaSection(const std::string& vaultId, const std::string& storeKey) {
  auto session = client_.openVaultDb(vaultId);
  session.execute(kDeleteSql, {storeKey});
}

// Gives the stored JSON without section checks, so it works for feed keys too. A missing row, a
// null or empty text and text that cannot be parsed all give nullopt and cannot be told apart.
std::optional<Json> VaultMetaStore::getMetaSectionRaw(const std::string& vaultId, const std::string& storeKey) {
  auto session = client_.openVaultDb(vaultId);
  data::SqlRows rows = session.query("SELECT payload_json FROM vault_meta WHERE store_key = ?", {storeKey});
  if (rows.empty() || !rows[0].text(0) || rows[0].text(0)->empty()) return std::nullopt;
  return parseJsonText(*rows[0].text(0));
}

}  // namespace obx::core::vaults
