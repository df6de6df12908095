// The security activity log: a per-vault, per-device table of security-relevant activity
// (vault_security_activity_log). Entries hold metadata only: each entry kind has an allow-list of
// detail keys, a fixed set of key names (secrets, key material, payloads, locations) is never stored,
// and a detail over 2,048 bytes of JSON is dropped. Every insert prunes the table by age, then by count,
// in the same transaction; both limits come from the vault's "prefs.security" metadata section.
// Recording never fails its caller: any failure leaves the log as it was and is swallowed.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/data/vault_sql_client.h"
#include "core/events/writer.h"

namespace obx::core::events {

inline constexpr std::size_t kSecurityLogDetailMaxBytes = 2048;
inline constexpr double kDefaultSecurityLogRetentionDays = 90;
inline constexpr double kDefaultSecurityLogMaxRows = 500;
inline constexpr double kDefaultFastUnlockDays = 30;
inline constexpr std::string_view kSecurityPrefsStoreKey = "prefs.security";

// Detail keys never stored, whatever an allow-list says.
std::span<const std::string_view> securityLogRedactedKeys();

struct SecurityActivityKind {
  std::string_view eventType;
  std::span<const std::string_view> allowedKeys;
};
// The 36 entry kinds.
std::span<const SecurityActivityKind> securityActivityKinds();

// The stored detail text for `kind` and `detail`, or nullopt for no detail (NULL).
std::optional<std::string> filterSecurityDetail(std::string_view kind, const nlohmann::json& detail);

struct SecurityActivityEntry {
  std::string id;
  std::int64_t occurredAt = 0;
  std::string eventType;
  std::optional<std::string> detailJson;
};

struct SecurityLogRetention {
  double retentionDays = kDefaultSecurityLogRetentionDays;
  double maxRows = kDefaultSecurityLogMaxRows;
};

struct SecurityActivityDescription {
  std::string messageKey;  // "settings.securityActivity.<key>"
  nlohmann::json params;   // an object; empty when the text has no parameters
};
SecurityActivityDescription describeSecurityActivityEntry(const SecurityActivityEntry& entry);

struct SyncMergeCounts {
  double updated = 0;
  double deleted = 0;
  double archived = 0;
  double importUpdated = 0;
};

// Opens a vault's database session (the storage layer's withVaultSession).
using VaultSessionOpener = std::function<data::VaultDbSession(const std::string& vaultId)>;

class SecurityActivityLog {
 public:
  // `writer` guards the log's own settings and clearing: only the vault's writer changes them.
  SecurityActivityLog(VaultSessionOpener open, std::function<std::optional<std::string>()> activeVault,
                      const WriterElection& writer);

  // Writes one entry with pruning; never throws.
  void recordSecurityActivity(const std::string& vaultId, std::string_view kind,
                              const nlohmann::json& detail = nullptr) noexcept;

  void recordVaultUnlocked(const std::string& vaultId, std::string_view method = "password",
                           std::optional<std::string> tabId = std::nullopt) noexcept;
  void recordVaultLocked(const std::string& vaultId, std::string_view reason = "user") noexcept;
  void recordUnlockFailed(const std::string& vaultId, std::string_view method,
                          std::string_view source) noexcept;
  void recordBackupExportCompleted(const std::string& vaultId, double itemCount, double attachmentCount,
                                   std::optional<std::string> platform = std::nullopt) noexcept;
  void recordBackupExportCancelled(const std::string& vaultId) noexcept;
  void recordBackupImportCompleted(const std::string& vaultId, double itemCount, double attachmentCount,
                                   bool replacedExisting) noexcept;
  void recordCsvImportCompleted(const std::string& vaultId, double importedCount,
                                double skippedCount) noexcept;
  void recordShareOutboxCreated(const std::string& vaultId, std::string_view outboxId, std::string_view mode,
                                std::string_view assetItemId, std::string_view assetTitle) noexcept;
  void recordShareOutboxRevoked(const std::string& vaultId, std::string_view outboxId, std::string_view mode,
                                std::string_view assetTitle) noexcept;
  void recordLegacyPlanActivated(const std::string& vaultId, std::string_view planId,
                                 std::string_view contactDisplayName, std::string_view deliveryMode,
                                 double inactivityThresholdDays) noexcept;
  void recordLegacyPlanPaused(const std::string& vaultId, std::string_view planId) noexcept;
  void recordLegacyPlanResumed(const std::string& vaultId, std::string_view planId) noexcept;
  void recordLegacyPlanRevoked(const std::string& vaultId, std::string_view planId) noexcept;
  void recordLegacyPlanReleased(const std::string& vaultId, std::string_view planId) noexcept;
  void recordTravelModeEnabled(const std::string& vaultId, std::string_view mode) noexcept;
  void recordTravelModeDisabled(const std::string& vaultId, std::string_view mode) noexcept;
  void recordPasswordChanged(const std::string& vaultId) noexcept;
  void recordFastUnlockGlobalRevoked(const std::string& vaultId) noexcept;
  void recordFastUnlockEpochMismatch(const std::string& vaultId) noexcept;
  void recordLanSyncSessionCompleted(const std::string& vaultId, double pulledItems, double pulledDeletes,
                                     double pushedItems, const nlohmann::json& watermark) noexcept;
  void recordP2pSyncSessionCompleted(const std::string& vaultId, double pulledItems, double pulledDeletes,
                                     double pushedItems, const nlohmann::json& watermark) noexcept;
  // The draft and item recorders write to the active vault, and nothing when none is active.
  void recordDraftPublished(std::string_view itemId, std::string_view source) noexcept;
  void recordDraftDiscarded(std::string_view itemId) noexcept;
  void recordItemTrashed(std::string_view itemId, std::string_view category) noexcept;
  void recordItemRestored(std::string_view itemId, std::string_view category) noexcept;
  void recordItemArchived(std::string_view itemId, std::string_view category) noexcept;
  void recordItemUnarchived(std::string_view itemId, std::string_view category) noexcept;
  void recordItemPermanentDelete(std::string_view itemId, std::string_view category) noexcept;
  void recordSyncMergeApplied(const std::string& vaultId, const SyncMergeCounts& counts,
                              std::string_view source) noexcept;
  void recordReplicaDeviceRegistered(const std::string& vaultId, std::string_view deviceReplicaId,
                                     std::string_view platform, std::string_view shareDevMethod) noexcept;
  void recordReplicaDeviceRenamed(const std::string& vaultId, std::string_view deviceReplicaId,
                                  std::string_view label) noexcept;
  void recordReplicaDeviceRevoked(const std::string& vaultId, std::string_view deviceReplicaId,
                                  std::string_view label) noexcept;
  void recordReplicaDeviceReenrollRequired(const std::string& vaultId, std::string_view deviceReplicaId,
                                           double polynomialVersionAtEnroll,
                                           double currentPolynomialVersion) noexcept;

  // Defaults 90 days and 500 rows; a value that is not a finite number reads as its default.
  SecurityLogRetention getSecurityLogRetention(const std::string& vaultId);
  // Requires the writer role. Stores the days with maxRows 500; takes effect at the next insert.
  void setSecurityLogRetentionDays(const std::string& vaultId, double days);

  // Newest first.
  std::vector<SecurityActivityEntry> listSecurityActivity(const std::string& vaultId, std::int64_t offset = 0,
                                                          std::int64_t limit = 50);
  std::vector<SecurityActivityEntry> listAllSecurityActivity(const std::string& vaultId);
  std::int64_t countSecurityActivity(const std::string& vaultId);
  // Requires the writer role.
  void clearSecurityActivity(const std::string& vaultId);

 private:
  void recordInActiveVault(std::string_view kind, nlohmann::json detail) noexcept;

  VaultSessionOpener open_;
  std::function<std::optional<std::string>()> activeVault_;
  const WriterElection& writer_;
};

}  // namespace obx::core::events
