/*
 * Validates travel mode settings, stores them and supplies the decoy picker's rows. An update
 * flows from the patch through the field checks to a normalised copy, then through the checks that
 * span several fields, and only then to the metadata store. After the write the metadata is read
 * again, and the event, the security log and the answer are built from it. The patch checks throw
 * before anything is written, so a refused patch leaves the stored settings as they were.
 */
#include "core/vaults/travel_mode.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/events/emitters.h"
#include "core/vaults/asset_list_query.h"
#include "core/util/error.h"

namespace obx::core::vaults {
namespace {

constexpr const char* kInvalid = "invalid_travel_prefs";
constexpr std::array<const char*, 3> kModes = {"hide_categories", "hide_tags", "decoy_list"};
constexpr std::array<const char*, 3> kListFields = {"travelHiddenCategories", "travelHiddenTagIds",
                                                    "travelDecoyItemIds"};
constexpr std::array<const char*, 3> kGeofenceNumbers = {"travelGeofenceCenterLat", "travelGeofenceCenterLng",
                                                         "travelGeofenceRadiusMeters"};

// The checks in this file share one code, so only the message tells them apart.
[[noreturn]] void refuse(const std::string& message) { throw Error(kInvalid, message); }

bool isListField(const std::string& field) {
  for (const char* f : kListFields)
    if (field == f) return true;
  return false;
}

bool isGeofenceNumber(const std::string& field) {
  for (const char* f : kGeofenceNumbers)
    if (field == f) return true;
  return false;
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The value the patch gives, else the current one, else null.
Json valueAfter(const Json& patch, const Json& current, const char* field) {
  // A field present as null wins over the current value, so a patch can clear a number and the
  // checks then see it as unset.
  if (patch.contains(field)) return patch[field];
  if (current.is_object() && current.contains(field)) return current[field];
  return nullptr;
}

// Checks the geofence as it will stand after the patch: a patch with only the switch passes if the
// stored center and radius are valid.
void checkGeofence(const Json& patch, const Json& current) {
  const Json lat = valueAfter(patch, current, "travelGeofenceCenterLat");
  const Json lng = valueAfter(patch, current, "travelGeofenceCenterLng");
  const Json radius = valueAfter(patch, current, "travelGeofenceRadiusMeters");
  if (!lat.is_number() || !lng.is_number() || !radius.is_number()) {
    refuse("Set geofence center and radius before enabling auto-enable.");
  }
  const double latitude = lat.get<double>();
  const double longitude = lng.get<double>();
  const double meters = radius.get<double>();
  // The finite test is needed because NaN is neither below -90 nor above 90 and would pass the
  // range test alone.
  if (!std::isfinite(latitude) || latitude < -90 || latitude > 90) refuse("Latitude must be between -90 and 90.");
  if (!std::isfinite(longitude) || longitude < -180 || longitude > 180) refuse("Longitude must be between -180 and 180.");
  // Whole numbers stored as floating point pass: 250.0 is accepted, 250.5 is not. Infinity equals
  // its own floor, hence the finite test.
  if (!std::isfinite(meters) || std::floor(meters) != meters) refuse("Geofence radius must be a whole number of meters.");
  if (meters < kGeofenceRadiusMinMeters || meters > kGeofenceRadiusMaxMeters) {
    refuse("Geofence radius must be between 100 and 500000 meters.");
  }
}

// Requires the list that the resulting filter mode works on to be non-empty; the lists of the
// other modes are not looked at.
void checkComplete(const Json& patch, const Json& current) {
  // A missing or non-text mode counts as "hide_categories", the same default that
  // readTravelModeSettings fills in.
  const std::string mode = valueAfter(patch, current, "travelModeFilterMode").is_string()
                               ? valueAfter(patch, current, "travelModeFilterMode").get<std::string>()
                               : "hide_categories";
  // Counts ids after normalising, so a stored list holding only blanks is still empty.
  const auto emptyAfter = [&](const char* field) {
    return normalizeTravelIdList(valueAfter(patch, current, field)).empty();
  };
  if (mode == "hide_categories") {
    if (emptyAfter("travelHiddenCategories")) refuse("Select at least one category to hide.");
  } else if (mode == "hide_tags") {
    if (emptyAfter("travelHiddenTagIds")) refuse("Select at least one tag to hide.");
  } else if (mode == "decoy_list") {
    if (emptyAfter("travelDecoyItemIds")) refuse("Add at least one decoy item.");
  } else {
    // A mode from the patch was checked earlier, so an unknown one here comes from the stored
    // metadata.
    refuse(mode);
  }
}

// What the vault event carries of the metadata: the summary the screens may see, never keys.
Json metaSummary(const std::string& vaultId, const Json& meta) {
  // Fields are copied by name, so a new metadata field stays out of the event until it is added
  // here.
  return Json{{"vaultId", vaultId},
              {"displayName", meta.value("displayName", std::string())},
              {"saltHex", meta.value("saltHex", std::string())},
              {"createdAt", meta.contains("createdAt") && meta["createdAt"].is_number() ? meta["createdAt"] : Json(0)},
              {"syncEnabled", meta.value("syncEnabled", false) == true}};
}

}  // namespace

// For example, [" a ", "b", "a", 7, ""] becomes ["a", "b"]. Anything but an array gives an empty
// list.
Json normalizeTravelIdList(const Json& ids, std::size_t max) {
  Json out = Json::array();
  if (!ids.is_array()) return out;
  for (const auto& item : ids) {
    // The limit counts ids kept, not entries read, so blanks and repeats do not use it up.
    if (out.size() >= max) break;
    if (!item.is_string()) continue;
    const std::string id = trimmed(item.get<std::string>());
    if (id.empty()) continue;
    if (std::find(out.begin(), out.end(), Json(id)) == out.end()) out.push_back(id);
  }
  return out;
}

Json readTravelModeSettings(const std::optional<Json>& meta) {
  // Absent or non-object metadata is read as an empty object, which yields the defaults: off,
  // hiding categories, empty lists.
  const Json m = meta && meta->is_object() ? *meta : Json::object();
  Json out{{"enabled", m.value("travelModeEnabled", false) == true},
           {"filterMode", "hide_categories"},
           {"hiddenCategories", normalizeTravelIdList(m.value("travelHiddenCategories", Json::array()))},
           {"hiddenTagIds", normalizeTravelIdList(m.value("travelHiddenTagIds", Json::array()))},
           {"decoyItemIds", normalizeTravelIdList(m.value("travelDecoyItemIds", Json::array()), kTravelDecoyItemsMax)},
           {"geofenceAutoEnable", m.value("travelGeofenceAutoEnable", false) == true}};
  if (auto it = m.find("travelModeFilterMode"); it != m.end() && it->is_string()) out["filterMode"] = *it;
  for (const char* field : {"travelGeofenceCenterLat", "travelGeofenceCenterLng", "travelGeofenceRadiusMeters"}) {
    // Unset numbers are left out of the view instead of being shown as null or zero.
    if (auto it = m.find(field); it != m.end() && it->is_number()) {
      std::string key = field;
      // Swaps the prefix: "travelGeofenceCenterLat" loses "travelGeofence" and becomes
      // "geofenceCenterLat".
      key = "geofence" + key.substr(std::string("travelGeofence").size());
      out[key] = *it;
    }
  }
  return out;
}

// One bad or unknown field refuses the whole patch, because the copy is returned only after every
// field has passed.
Json checkedTravelPatch(const Json& patch, const Json& current) {
  if (!patch.is_object() || patch.empty()) refuse("Travel Mode settings patch is empty.");
  Json out = Json::object();
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    const std::string& field = it.key();
    const Json& value = *it;
    if (field == "travelModeEnabled" || field == "travelGeofenceAutoEnable") {
      if (!value.is_boolean()) refuse(field + " must be true or false.");
      out[field] = value;
    } else if (field == "travelModeFilterMode") {
      if (!value.is_string()) refuse(field + " must be a text.");
      const std::string mode = value.get<std::string>();
      if (std::find(kModes.begin(), kModes.end(), mode) == kModes.end()) refuse(mode);
      out[field] = value;
    } else if (isListField(field)) {
      if (!value.is_array()) refuse(field + " must be a list of ids.");
      // A decoy list that is too long is shortened, not refused: of 25 distinct ids the first 20
      // are kept. The other lists have no limit.
      out[field] = normalizeTravelIdList(
          value, field == std::string("travelDecoyItemIds") ? kTravelDecoyItemsMax : SIZE_MAX);
    } else if (isGeofenceNumber(field)) {
      // Null is allowed as the way to clear a number.
      if (!value.is_null() && !value.is_number()) refuse(field + " must be a number.");
      out[field] = value;
    } else {
      refuse("Unknown Travel Mode setting: " + field);
    }
  }
  // These checks run after the loop, on the normalised copy, so the order of fields in the patch
  // does not matter. A patch can fill a list and switch travel mode on together.
  if (out.value("travelGeofenceAutoEnable", false) == true) checkGeofence(out, current);
  if (out.value("travelModeEnabled", false) == true) checkComplete(out, current);
  return out;
}

namespace {

Json pickerRow(const AssetListRow& row) { return Json{{"id", row.id}, {"title", row.title}, {"category", row.category}}; }

}  // namespace

Json travelDecoyChoices(const data::VaultDbSession& session, const Json& decoyIds) {
  const Json ids = normalizeTravelIdList(decoyIds, kTravelDecoyItemsMax);
  Json out = Json::array();
  // Without ids there is nothing to look up, so the vault is not queried.
  if (ids.empty()) return out;
  // The decoy filter itself finds the records, so the picker and the list agree on what is shown.
  AssetListFilters filters;
  filters.travelMode = Json{{"enabled", true}, {"filterMode", "decoy_list"}, {"decoyItemIds", ids}};
  // The ids are distinct, so a page as long as the list has room for a row per id.
  const auto rows = listAssetItemsPage(session, filters, 0, static_cast<int64_t>(ids.size()));
  // Walks the ids, not the rows, to keep the stored order and to give an id without a row its null
  // entry.
  for (const auto& id : ids) {
    const auto found = std::find_if(rows.begin(), rows.end(), [&](const AssetListRow& row) { return row.id == id; });
    out.push_back(found != rows.end() ? pickerRow(*found) : Json{{"id", id}, {"title", nullptr}, {"category", nullptr}});
  }
  return out;
}

Json travelDecoyCandidates(const data::VaultDbSession& session, const std::string& query) {
  // Starts from default filters, not from those of the list on screen.
  const AssetListFilters filters = mergeAssetListFilters(AssetListFilters{}, parseAssetListFilterPatch(Json{{"textQuery", query}}));
  Json out = Json::array();
  for (const auto& row : listAssetItemsPage(session, filters, 0, static_cast<int64_t>(kTravelDecoyCandidatesMax))) {
    out.push_back(pickerRow(row));
  }
  return out;
}

std::optional<Json> TravelMode::updateTravelPrefs(const std::optional<std::string>& activeVaultId, const Json& patch) {
  if (!activeVaultId) return std::nullopt;
  const std::string& vaultId = *activeVaultId;
  // Checked first, before the metadata is read or changed.
  s_.writer.assertWritable(vaultId);
  const auto before = s_.meta.getVaultMeta(vaultId);
  if (!before) throw Error(kVaultMetaNotFound);
  const Json checked = checkedTravelPatch(patch, *before);
  // Taken before the write, to be compared with the state after it.
  const bool wasOn = readTravelModeSettings(before)["enabled"] == true;

  // The change is recorded for sync through the session the store hands over for this write, when
  // a recorder is present.
  s_.meta.updateVaultMeta(vaultId, checked, [&](const data::VaultDbSession& tx) {
    if (s_.sync) s_.sync->recordChange(tx, vaultId);
  });
  const auto after = s_.meta.getVaultMeta(vaultId);
  const Json settings = readTravelModeSettings(after);
  const bool isOn = settings["enabled"] == true;

  // Names every field the patch carried, even one whose value stayed the same, and no values.
  Json changedFields = Json::array();
  for (auto it = checked.begin(); it != checked.end(); ++it) changedFields.push_back(it.key());
  // The active vault store follows this event: it reloads the list and the counts when a filter
  // field is named.
  events::emitVaultMetaUpdated(s_.bus, vaultId, metaSummary(vaultId, after ? *after : *before), changedFields);
  // Logs only a real switch: enabling travel mode when it is already on adds no entry. The mode is
  // the one in force after the change.
  if (s_.securityLog != nullptr && wasOn != isOn) {
    const std::string mode = settings["filterMode"];
    if (isOn) {
      s_.securityLog->recordTravelModeEnabled(vaultId, mode);
    } else {
      s_.securityLog->recordTravelModeDisabled(vaultId, mode);
    }
  }
  return settings;
}

}  // namespace obx::core::vaults
