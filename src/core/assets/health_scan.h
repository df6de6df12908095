// The vault health scan: on the device, while the vault is unlocked, every live record is decrypted in
// turn and checked for an empty, weak or reused password, a login without a website address, and a
// record not updated for a long time. Findings are held in memory for the session; only the time and
// counts of the last scan go to the vault's metadata, and dismissed findings to
// `health_finding_dismissals` (a dismissal lapses once its record is updated again).
//
// The scan reads pages of 100 records and yields to the engine's loop between pages (through the
// `yield` hook: a zero-delay timer on the engine strand), so commands keep being answered. A lock
// stops it before the next record without an error, and the previous result stays.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/assets/asset_item_service.h"

namespace obx::core::assets {

// The finding kinds in display order.
inline constexpr const char* kHealthFindingKinds[] = {"weak_password", "reused_password", "missing_url", "stale_entry",
                                                      "empty_password"};
// A "month" of the stale rule: 30 days.
inline constexpr int64_t kStaleUnitMs = 2'592'000'000;
inline constexpr int64_t kHealthScanPageSize = 100;

const std::vector<std::string_view>& commonPasswords();
bool isWeakPassword(std::string_view password);
const char* healthFindingSeverity(std::string_view kind);  // "warning" or "info"

struct HealthFinding {
  std::string assetItemId;
  std::string category;
  std::string title;
  std::string findingKind;
  std::vector<std::string> relatedItemIds;
  std::vector<std::string> relatedTitles;
  Json toJson() const;
};

struct HealthScanResult {
  int64_t scannedAt = 0;
  int64_t credentialCount = 0;
  int64_t nonCredentialItemCount = 0;
  std::vector<HealthFinding> findings;
  int64_t durationMs = 0;
  Json toJson() const;
};

struct HealthPrefs {
  bool healthReportEnabled = true;
  int healthStaleThresholdMonths = 12;
  bool healthAutoScanOnOpen = true;
  std::optional<int64_t> healthLastScanAt;
  std::optional<int64_t> healthLastScanCredentialCount;
  std::optional<int64_t> healthLastScanFindingCount;
  Json toJson() const;
};
// Fields of the wrong type read as their defaults, so a damaged record never blocks the section.
HealthPrefs readHealthPrefs(const Json& vaultMeta);
// The fields of a patch the section may write; "invalid_health_prefs" for anything else.
Json checkedHealthPrefsPatch(const Json& patch);

struct HealthServiceContext {
  data::VaultSqlClient& sql;
  AssetItemService& items;
  templates::CategoryTemplateStore& templates;
  events::VaultEventBus& bus;
  const events::WriterElection& writer;
  std::function<std::optional<std::string>()> activeVault;
  std::function<bool()> unlocked;  // the vault key is present
  std::function<Json(const std::string& vaultId)> vaultMeta;
  std::function<void(const std::string& vaultId, const Json& patch)> updateVaultMeta;
  std::function<int64_t()> clock;
  std::function<void(std::function<void()>)> yield;
};

struct HealthProgress {
  int64_t done = 0;
  int64_t total = 0;
};

class HealthService {
 public:
  explicit HealthService(HealthServiceContext context);
  ~HealthService();

  // Starts a scan of the active vault (nothing when one runs or the report is off). Without an
  // unlocked vault the error becomes "Vault is locked.".
  void startHealthScan();
  void cancelHealthScan();
  // One scan per unlock when both the report and the automatic scan are on.
  void autoScanHealthOnOpen();
  void dismissHealthFinding(const std::string& assetItemId, const std::string& findingKind);
  void clearHealthFindingDismissals();
  HealthPrefs loadHealthPrefs();
  HealthPrefs updateHealthPrefs(const Json& patch);

  // Stops a running scan and forgets the result, the error and the automatic scan of this unlock:
  // the lock's teardown (findings name records and must not outlive the unlocked vault) and each
  // new unlock.
  void resetHealthState();

  const std::optional<HealthScanResult>& result() const { return result_; }
  bool scanning() const { return run_ != nullptr; }
  const std::optional<std::string>& error() const { return error_; }
  std::optional<HealthProgress> progress() const;

 private:
  struct Run;
  void step(std::uint64_t generation);
  void finish();
  void abortQuietly();
  bool isCredentialLike(const AssetItem& item, const std::vector<std::string>& extras) const;
  std::string requireWritableVault();

  HealthServiceContext ctx_;
  std::optional<HealthScanResult> result_;
  std::optional<std::string> error_;
  std::unique_ptr<Run> run_;
  std::uint64_t generation_ = 0;
  bool autoScanDone_ = false;
};

}  // namespace obx::core::assets
