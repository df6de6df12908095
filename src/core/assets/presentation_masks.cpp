/*
 * Keeps the chosen field ids of a record as a JSON array in one table row per item. Saving
 * replaces the row, and reading turns unusable content into the same empty answer as a missing
 * row.
 */
#include "core/assets/presentation_masks.h"

#include <nlohmann/json.hpp>

#include "core/data/row_readers.h"

namespace obx::core::assets {

std::optional<std::vector<std::string>> readPresentationMask(const data::VaultDbSession& session, std::string_view itemId) {
  const auto rows =
      session.query("SELECT field_mask_json FROM asset_presentation_masks WHERE asset_item_id = ?", {itemId});
  if (rows.empty()) return std::nullopt;
  // With exceptions off, text that is not JSON becomes a discarded value, which is_array refuses.
  const auto parsed = nlohmann::json::parse(data::rowString(rows[0], 0, "field_mask_json"), nullptr, false);
  if (!parsed.is_array()) return std::nullopt;
  std::vector<std::string> ids;
  for (const auto& id : parsed)
    if (id.is_string()) ids.push_back(id.get<std::string>());
  // A saved empty list therefore reads back as no choice at all, not as an empty one.
  if (ids.empty()) return std::nullopt;
  return ids;
}

void savePresentationMask(const data::VaultDbSession& session, std::string_view itemId,
                          const std::vector<std::string>& fieldIds, int64_t now) {
  // The conflict clause makes a second save update the existing row; "excluded" names the values
  // that could not be inserted.
  session.execute(
      "INSERT INTO asset_presentation_masks (asset_item_id, field_mask_json, updated_at) VALUES (?, ?, ?) "
      "ON CONFLICT(asset_item_id) DO UPDATE SET field_mask_json = excluded.field_mask_json, "
      "updated_at = excluded.updated_at",
      {itemId, nlohmann::json(fieldIds).dump(), now});
}

// Without a row for the item this deletes nothing.
void deletePresentationMask(const data::VaultDbSession& session, std::string_view itemId) {
  session.execute("DELETE FROM asset_presentation_masks WHERE asset_item_id = ?", {itemId});
}

}  // namespace obx::core::assets
