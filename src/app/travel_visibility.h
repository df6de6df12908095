// Whether a record shows under the vault's travel mode, from its id, category and title and its tags,
// for the lists the engine builds from plain rows (the upcoming expiries, the health findings).
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/data/row_readers.h"
#include "core/data/vault_sql_client.h"
#include "core/vaults/asset_list_query.h"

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

}  // namespace obx::app
