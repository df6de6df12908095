// Whether a record shows under the vault's travel mode, from its id, category and title and its tags,
// for the lists the engine builds from plain rows (the upcoming expiries, the health findings, the
// records linked to a record).
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/data/row_readers.h"
#include "core/data/vault_sql_client.h"
#include "core/vaults/asset_list_query.h"

namespace obx::app {
class Engine;
}

namespace obx::app {

// `travel` is the engine's travel filter of the vault (null: travel mode is off, everything shows).
inline bool visibleInTravelMode(const core::data::VaultDbSession& session, const nlohmann::json& travel,
                                const std::string& id, const std::string& category, const std::string& title) {
  if (travel.is_null()) return true;
  std::vector<std::string> tagIds;
  for (const auto& tag : session.query(
           "SELECT tag_id FROM vault_tag_assignments WHERE entity_type = 'asset_item' AND entity_id = ?", {id}))
    tagIds.push_back(core::data::rowString(tag, 0, "tag_id"));
  core::vaults::AssetListRow row;
  row.id = id;
  row.category = category;
  row.title = title;
  return core::vaults::isVisibleInTravelMode(row, travel, tagIds);
}

// The unlocked vault's travel filter and its database, for answers that must leave out what travel
// mode hides.
struct TravelView {
  core::data::VaultDbSession session;
  nlohmann::json travel;

  bool shows(const std::string& id, const std::string& category, const std::string& title) const {
    return visibleInTravelMode(session, travel, id, category, title);
  }
};

// The view of the vault the item service has open ("Vault is locked." without one).
TravelView travelView(Engine& engine);

}  // namespace obx::app
