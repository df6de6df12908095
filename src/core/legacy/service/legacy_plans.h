// The digital legacy plan of a vault (at most one current plan: draft, active or paused), its
// lifecycle, the building of its package, the heartbeat that each unlock gives, and the import of an
// opened package as new records.
//
// Nothing here talks to the network. The operations that involve the legacy relay come in steps: the
// service checks and records, and hands back the relay work (an upload, a heartbeat, a withdrawal, a
// release check) for the caller to send; the outcome comes back through the matching step. A failed
// upload therefore leaves the plan as it was, and withdrawals and release checks never fail an
// operation. Every writing operation checks the writer role first; times come from the clock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/assets/asset_item_service.h"
#include "core/data/vault_sql_client.h"
#include "core/events/activity_log.h"
#include "core/events/writer.h"
#include "core/legacy/legacy_package.h"
#include "core/legacy/legacy_relay.h"
#include "core/templates/category_template_store.h"
#include "core/vaults/vault_meta_store.h"

namespace obx::core::legacy {

inline constexpr std::int64_t kDayMs = 86'400'000;
inline constexpr const char* kLegacyPrefsKey = "prefs.legacy";

inline constexpr const char* kLegacyPlanNotFoundCode = "legacy_plan_not_found";
inline constexpr const char* kLegacyPlanRefusedCode = "legacy_plan_refused";
inline constexpr const char* kLegacySelectionInvalidCode = "legacy_selection_invalid";

const std::vector<int>& legacyInactivityThresholdDays();  // 90, 180, 365, 730
std::int64_t legacyReleaseNotBeforeAt(std::int64_t time, int days);

struct LegacyItemSelection {
  std::vector<std::string> assetItemIds;
  // Item id -> the field keys chosen for it, in the stored order.
  std::vector<std::pair<std::string, std::vector<std::string>>> fieldMasks;
  bool operator==(const LegacyItemSelection&) const = default;
};
// "Invalid legacy plan item selection." for text that is not a JSON object, "Legacy plan item selection
// is missing asset ids." without an array of ids; non-text ids and mask elements are dropped.
LegacyItemSelection parseLegacyItemSelection(std::string_view text);
LegacyItemSelection legacyItemSelectionFromJson(const nlohmann::json& value);
nlohmann::json legacyItemSelectionToJson(const LegacyItemSelection& selection);

struct LegacyPlan {
  std::string id;
  std::string status;  // draft, active, paused, revoked, released
  std::string contactId;
  std::string deliveryMode;  // file, relay_gated, v2v_gated
  int inactivityThresholdDays = 180;
  std::int64_t lastHeartbeatAt = 0;
  std::int64_t releaseNotBeforeAt = 0;
  LegacyItemSelection itemSelection;
  std::optional<std::int64_t> packageBuiltAt;
  std::optional<std::string> legacyPassphraseHint;
  std::optional<std::string> relayShareId;
  std::optional<std::string> shareOutboxId;
  std::optional<std::int64_t> fileExportedAt;
  std::int64_t createdAt = 0;
  std::int64_t updatedAt = 0;
  std::optional<std::int64_t> revokedAt;
  std::optional<std::int64_t> releasedAt;
  nlohmann::json toJson() const;
};

struct NewLegacyPlan {
  std::string contactId;
  std::string deliveryMode = "file";
  int inactivityThresholdDays = 180;
  std::optional<std::string> legacyPassphraseHint;
};

struct LegacyPlanSettings {
  std::optional<std::string> contactId;
  std::optional<std::string> deliveryMode;
  std::optional<int> inactivityThresholdDays;
  std::optional<std::optional<std::string>> legacyPassphraseHint;  // set to nothing clears it
};

struct BuiltLegacyPackage {
  LegacyFile file;
  std::string downloadName;  // "obx-legacy-legacy-plan-<createdAt>.obxlegacy"
  LegacyPlan plan;
  // The relay copy the rebuild made stale: withdraw it (failures ignored).
  std::optional<std::string> withdrawRelayPlanId;
};

// What activation needs sent before the plan turns active.
struct LegacyActivation {
  std::string planId;
  std::int64_t heartbeatAt = 0;
  std::int64_t releaseNotBeforeAt = 0;
  std::string contactDisplayName;
  std::optional<CreateLegacyRelayPlan> upload;  // cloud delivery only
};

struct LegacyRevoked {
  LegacyPlan plan;
  std::optional<std::string> withdrawRelayPlanId;
};

// A heartbeat for the relay copy of a plan.
struct LegacyHeartbeat {
  std::string planId;
  std::string relayShareId;
  std::int64_t lastHeartbeatAt = 0;
  std::int64_t releaseNotBeforeAt = 0;
  bool operator==(const LegacyHeartbeat&) const = default;
};

struct LegacyPlanServiceDeps {
  data::VaultSqlClient& sql;
  vaults::VaultMetaStore& meta;
  const events::WriterElection& writer;
  events::SecurityActivityLog* activity = nullptr;
  assets::AssetItemService& items;
  templates::CategoryTemplateStore& templates;
  std::function<std::int64_t()> clock;
  std::function<std::string()> newId;
  // Whether the legacy relay has a base address.
  std::function<bool()> relayConfigured;
};

class LegacyPlanService {
 public:
  explicit LegacyPlanService(LegacyPlanServiceDeps deps) : deps_(std::move(deps)) {}

  std::optional<LegacyPlan> getLegacyPlan(const std::string& vaultId);
  LegacyPlan createLegacyPlan(const std::string& vaultId, const NewLegacyPlan& plan);
  LegacyPlan updateLegacyPlanSettings(const std::string& vaultId, const std::string& planId,
                                      const LegacyPlanSettings& settings);
  LegacyPlan setLegacyPlanItems(const std::string& vaultId, const std::string& planId,
                                const LegacyItemSelection& selection);
  LegacyPlan setLegacyPlanThreshold(const std::string& vaultId, const std::string& planId, int days);

  // The unlocked vault's records (through the item service) sealed under the passphrase. The guard
  // runs before anything is recorded: a refused package leaves the plan as it was.
  BuiltLegacyPackage buildLegacyPackage(const std::string& vaultId, const std::string& planId,
                                        std::string_view passphrase, bool download = true);

  // Every check of activation, nothing written. `file` is the built file for cloud delivery.
  LegacyActivation prepareLegacyActivation(const std::string& vaultId, const std::string& planId,
                                           const std::optional<LegacyFile>& file);
  // After the upload (when there was one) answered with the relay's plan id.
  LegacyPlan completeLegacyActivation(const std::string& vaultId, const LegacyActivation& activation,
                                      const std::optional<std::string>& relayPlanId);

  LegacyPlan pauseLegacyPlan(const std::string& vaultId, const std::string& planId);
  LegacyPlan resumeLegacyPlan(const std::string& vaultId, const std::string& planId);
  LegacyRevoked revokeLegacyPlan(const std::string& vaultId, const std::string& planId);

  // ---- the heartbeat after an unlock (writer only) ----
  // Moves the heartbeat and release of an active plan, and of a paused one whose copy the relay holds
  // (a pause never reaches the relay); the heartbeat to send when it has a relay copy.
  std::optional<LegacyHeartbeat> recordLegacyHeartbeat(const std::string& vaultId, std::int64_t time);
  // The stored pending heartbeat with the plan's current relay id; one older than the plan's own
  // heartbeat is dropped instead (the newer one supersedes it at the relay), and so is one of a plan
  // that takes no more heartbeats (revoked, released, or without its relay copy).
  std::optional<LegacyHeartbeat> pendingLegacyHeartbeat(const std::string& vaultId);
  // Sent: the pending one is cleared; not sent: this one is kept as pending.
  void legacyHeartbeatOutcome(const std::string& vaultId, const LegacyHeartbeat& heartbeat, bool sent);
  // The relay plan id to ask about a release: an active or paused plan with a relay copy.
  std::optional<std::pair<std::string, std::string>> legacyPlanAwaitingRelease(const std::string& vaultId);
  // The relay reported the release: the (active or paused) plan is released, the active id cleared.
  void markLegacyPlanReleased(const std::string& vaultId, const std::string& planId, std::int64_t releasedAt);

  // Whether the vault has a plan to look at again after a password change (a draft, active or paused one).
  bool legacyPlanNeedsReview(const std::string& vaultId);

  // The snapshots of an opened package as new records, in order ("Legacy item" for a blank title).
  std::vector<assets::AssetItem> importLegacyItems(const LegacyPackage& package);

 private:
  data::VaultDbSession openForWrite(const std::string& vaultId);
  LegacyPlan requirePlan(const data::VaultDbSession& session, const std::string& planId);
  LegacyPlan requireEditablePlan(const data::VaultDbSession& session, const std::string& planId);
  void checkContact(const data::VaultDbSession& session, const std::string& contactId);
  nlohmann::json readPrefs(const std::string& vaultId);
  void writePrefs(const std::string& vaultId, nlohmann::json prefs);
  bool relayConfigured() const;

  LegacyPlanServiceDeps deps_;
};

struct LegacyInstructions {
  std::string contactName;
  std::int64_t itemCount = 0;
  int inactivityThresholdDays = 180;
  std::int64_t releaseNotBeforeAt = 0;
  std::optional<std::string> passphraseHint;
  std::optional<std::string> fileLocationHint;
};
// The 29 lines of the instructions sheet; `longDate` formats the release date, `importAddress` is the
// share origin's "/legacy/import" page.
std::string buildLegacyInstructionsText(const LegacyInstructions& input, std::string_view longDate,
                                        std::string_view importAddress);
// "obx-legacy-instructions-<name>.txt".
std::string legacyInstructionsDownloadName(std::string_view contactName);

}  // namespace obx::core::legacy
