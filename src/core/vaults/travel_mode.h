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
#include "core/vaults/vault_meta_store.h"

namespace obx::core::vaults {

inline constexpr std::size_t kTravelDecoyItemsMax = 20;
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

class TravelMode {
 public:
  struct Services {
    VaultMetaStore& meta;
    events::VaultEventBus& bus;
    const events::WriterElection& writer;
    events::SecurityActivityLog* securityLog = nullptr;
    // Hands a local change of portable settings to sync; nothing until sync installs it.
    std::function<void(const std::string& vaultId)> scheduleSyncAfterLocalChange;
  };
  explicit TravelMode(Services services) : s_(std::move(services)) {}

  // No active vault: nothing happens and nothing is answered. Otherwise the settings view after the
  // change.
  std::optional<Json> updateTravelPrefs(const std::optional<std::string>& activeVaultId, const Json& patch);

 private:
  Services s_;
};

}  // namespace obx::core::vaults
