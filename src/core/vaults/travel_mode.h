// Travel mode: a view filter of this device's screens over the unlocked vault (hide chosen
// categories, hide records with chosen tags, or show only a short decoy list). Nothing is deleted
// or re-encrypted. The settings live in the vault's portable "prefs.travel" section.
//
// updateTravelPrefs checks a patch of the flat fields completely before it writes (list
// normalisation, the geofence and the completeness checks), writes it as one metadata patch, then
// publishes VaultMetaUpdated with the patch's field names (the active vault store reloads its list
// and counts on it, the page its pins, recents and search) and records an on/off change in the
// security log. The geofence is stored and checked here, never watched: only mobile shells watch
// the position.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/events/activity_log.h"
#include "core/events/bus.h"
#include "core/events/writer.h"
#include "core/data/vault_sql_client.h"
#include "core/vaults/vault_meta_store.h"
#include "core/sync/sync_recorder.h"

namespace obx::core::vaults {

inline constexpr std::size_t kTravelDecoyItemsMax = 20;
inline constexpr std::size_t kTravelDecoyCandidatesMax = 20;
inline constexpr double kGeofenceRadiusMinMeters = 100;
inline constexpr double kGeofenceRadiusMaxMeters = 500000;

// The settings view with the defaults filled in: {enabled, filterMode, hiddenCategories,
// hiddenTagIds, decoyItemIds, geofenceAutoEnable, geofenceCenterLat?, geofenceCenterLng?,
// geofenceRadiusMeters?}.
Json readTravelModeSettings(const std::optional<Json>& meta);

// Trimmed ids, empty ones and repeats dropped, first-seen order kept; at most `max`.
Json normalizeTravelIdList(const Json& ids, std::size_t max = SIZE_MAX);

// The patch as it will be written, every check passed; throws obx::core::Error with the check's
// message (code "invalid_travel_prefs") otherwise. `current` is the vault's metadata before it.
Json checkedTravelPatch(const Json& patch, const Json& current);

// The decoy picker reads records as {id, title, category} only: never a payload, so nothing that is
// sealed in the vault reaches the settings page through it.
//
// The stored decoy ids in their order, each with its live record's title and category, or with both
// null when the record is no longer listed (deleted, in the trash or archived) so the picker can offer
// to remove it.
Json travelDecoyChoices(const data::VaultDbSession& session, const Json& decoyIds);
// Live records matching the query as the list's search matches it, most recently changed first, at
// most kTravelDecoyCandidatesMax; an empty query answers the most recent ones. Travel mode is not
// applied: decoys are chosen from the whole vault, whatever is hidden now. Throws obx::core::Error
// (code "invalid_filters") for a query the list would refuse.
Json travelDecoyCandidates(const data::VaultDbSession& session, const std::string& query);

class TravelMode {
 public:
  struct Services {
    VaultMetaStore& meta;
    events::VaultEventBus& bus;
    const events::WriterElection& writer;
    events::SecurityActivityLog* securityLog = nullptr;
    // The sync bookkeeping: a change of these portable settings is one for the next batch.
    const sync::SyncRecorder* sync = nullptr;
  };
  explicit TravelMode(Services services) : s_(std::move(services)) {}

  // No active vault: nothing happens and nothing is answered. Otherwise the settings view after the
  // change.
  std::optional<Json> updateTravelPrefs(const std::optional<std::string>& activeVaultId, const Json& patch);

 private:
  Services s_;
};

}  // namespace obx::core::vaults
