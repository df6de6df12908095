// The vault metadata store: the `vault_meta` table of a vault database, one row per section, each
// a small JSON object with a version field `v`.
//
// The flat `VaultMeta` is a JSON object whose keys are the flat field names (an absent field is a
// missing key). Reading never fails on a bad payload: an unreadable section reads as its default
// (`identity` as absent). Writing stores a section only when it carries something and deletes its
// row otherwise. A patch rewrites only the sections it touches, reading and writing inside one
// transaction, so two patches never lose each other's change. The store keeps no cache.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/data/vault_sql_client.h"

namespace obx::core::vaults {

using Json = nlohmann::json;
using VaultMeta = Json;

struct MetaSectionKey {
  const char* storeKey;
  const char* sectionName;
  bool portable;
};

// Every section key in its fixed order (the order of a full write).
const std::vector<MetaSectionKey>& vaultMetaStoreKeys();
std::vector<std::string> vaultMetaStoreKeyList();
std::vector<std::string> portableVaultMetaKeys();
// The section name of a store key, or nullptr for a key outside the list.
const char* sectionNameForKey(std::string_view storeKey);

// Reading rules: the section of `storeKey` from its stored JSON value. Absent only for an
// unreadable `identity` (or a key outside the list).
std::optional<Json> parseSectionPayload(std::string_view storeKey, const Json& raw);
// The section a vault without a row for this key reads as.
Json defaultSection(std::string_view storeKey);
// Whether a parsed section carries something (else its row is deleted).
bool sectionIsStored(std::string_view storeKey, const Json& section);
// The flat fields of a parsed section.
Json flattenSection(std::string_view storeKey, const Json& section);
// The section built from a flat record, read back by the reading rules.
Json sectionFromMeta(std::string_view storeKey, const VaultMeta& meta);
// Which section a flat field belongs to (nullptr when none).
const char* storeKeyForMetaField(std::string_view field);
// The patch split by section: store key → the part of the patch in that section.
std::map<std::string, Json> groupVaultMetaUpdatesBySection(const Json& patch);
// Flattens parsed sections (by store key); missing sections read as their defaults. Absent without
// a readable identity.
std::optional<VaultMeta> flattenSections(const std::map<std::string, Json>& sectionsByKey);

// Pure helpers.
std::optional<Json> parseIdentitySection(const Json& raw);
Json parseDidSection(const Json& raw);
Json parseLegacyPrefs(const Json& raw);
Json parseInstalledMicroApps(std::string_view jsonText);
std::string serializeInstalledMicroApps(const Json& apps);
Json parseFeatureTogglesJson(std::string_view jsonText);
std::string serializeFeatureToggles(const Json& toggles);
bool isThresholdVault(const VaultMeta& meta);

inline const std::vector<int> kDefaultExpiryReminderOffsetsDays{90, 30, 7};
std::vector<int> normalizeExpiryReminderOffsets(const Json& offsets);
std::optional<std::string> validateExpiryReminderOffsets(const Json& offsets);
int largestExpiryReminderOffset(const std::vector<int>& offsets);
inline const std::vector<int> kBackupReminderIntervalDays{7, 14, 30, 90};
inline const std::vector<int> kSecurityLogRetentionDayOptions{30, 90, 365};
inline const std::vector<int> kHealthStaleThresholdMonthOptions{3, 6, 12, 24, 36};
inline const std::vector<std::string> kOnboardingCategories{"crypto", "bank", "document", "credential", "note"};
inline constexpr const char* kOnboardingShareFirstAssetId = "onboarding-share-first-asset";
struct OnboardingChecklistItem {
  std::string id;
  std::string suggestedTitle;
  std::string hintKey;
};
std::optional<OnboardingChecklistItem> onboardingChecklistItem(std::string_view category);
std::optional<std::string> onboardingChecklistId(std::string_view category);
std::string onboardingCreateTitleKey(std::string_view category);

// Feed rows.
std::string feedKeyMetaKey(std::string_view feedId, std::string_view role);
std::string feedRelayChannelMetaKey(std::string_view feedId);
bool isFeedMetaKey(std::string_view key);
Json wrapFeedOpaque(const Json& value);
Json unwrapFeedOpaque(const Json& value);
std::optional<Json> parseFeedAudience(const Json& value);
Json feedAudienceToColumns(const Json& audience);
std::optional<Json> feedAudienceFromColumns(const Json& mode, const Json& tagsJson);

struct MetaSectionRow {
  std::string storeKey;
  Json payload;
  int64_t updatedAt = 0;
};

inline constexpr const char* kVaultMetaNotFound = "Vault metadata not found.";
inline constexpr const char* kIdentityRequired = "Identity section is required.";
inline constexpr const char* kBackupMissingIdentity = "Backup is missing required identity section.";
inline constexpr const char* kInvalidBackupMetadata = "Invalid backup metadata.";
inline constexpr const char* kNotEnrolledReplica =
    "This device is not enrolled as a vault replica. Link this device with a recovery kit or setup QR first.";

class VaultMetaStore {
 public:
  using Clock = std::function<int64_t()>;
  explicit VaultMetaStore(data::VaultSqlClient& client, Clock nowMs = {});

  std::optional<VaultMeta> getVaultMeta(const std::string& vaultId);
  // `alsoInTx` runs inside the patch's transaction once the sections are written (the caller's
  // bookkeeping of the change).
  void updateVaultMeta(const std::string& vaultId, const Json& patch,
                       const std::function<void(const data::VaultDbSession&)>& alsoInTx = {});
  void upsertVaultMeta(const std::string& vaultId, const VaultMeta& meta);

  std::optional<Json> getMetaSection(const std::string& vaultId, const std::string& storeKey);
  Json getMetaSections(const std::string& vaultId, const std::vector<std::string>& storeKeys);
  std::optional<Json> getIdentitySection(const std::string& vaultId);
  void upsertIdentitySection(const std::string& vaultId, const Json& identity);
  bool hasVaultMeta(const std::string& vaultId);
  bool hasEnrolledReplica(const std::string& vaultId) { return hasVaultMeta(vaultId); }
  void assertEnrolledReplica(const std::string& vaultId);

  // Checks everything before writing; writes all sections in one transaction.
  void importPortableMetaSections(const std::string& vaultId, const Json& sections);
  // Portable export: the listed sections changed after the watermark, identity and duress reduced.
  std::vector<MetaSectionRow> listMetaSectionsUpdatedSince(const std::string& vaultId,
                                                           const std::vector<std::string>& storeKeys,
                                                           int64_t watermark);
  std::vector<MetaSectionRow> listFeedMetaSectionsUpdatedSince(const std::string& vaultId, int64_t watermark);
  std::optional<int64_t> getMetaSectionRowUpdatedAt(const std::string& vaultId, const std::string& storeKey);

  // Raw rows (sync merge, feeds).
  void upsertMetaSectionRaw(const std::string& vaultId, const std::string& storeKey, const Json& value);
  void upsertMetaSectionWithUpdatedAt(const std::string& vaultId, const std::string& storeKey, const Json& value,
                                      int64_t updatedAt);
  void deleteMetaSection(const std::string& vaultId, const std::string& storeKey);
  std::optional<Json> getMetaSectionRaw(const std::string& vaultId, const std::string& storeKey);

 private:
  // Writes the given sections of `meta` (store keys in table order) with one timestamp.
  void writeSections(const data::VaultDbSession& session, const VaultMeta& meta, const std::vector<std::string>& keys);
  std::optional<VaultMeta> readMeta(const data::VaultDbSession& session);

  data::VaultSqlClient& client_;
  Clock now_;
};

}  // namespace obx::core::vaults
