// The few reads and writes of an item's side tables that the item service makes inside its own
// transactions: the origin row, the live draft, the attachments' rows and the expiry schedule.
// Each runs through the caller's session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/data/vault_sql_client.h"

namespace obx::core::assets {

// ---- origin (`asset_item_origin`) ----
void insertItemOrigin(const data::VaultDbSession& tx, std::string_view itemId, std::string_view source,
                      const nlohmann::json& detail, int64_t now);
// The origin's detail, or nothing when the item has no origin row.
std::optional<nlohmann::json> itemOriginDetail(const data::VaultDbSession& session, std::string_view itemId);
void updateItemOriginDetail(const data::VaultDbSession& tx, std::string_view itemId, const nlohmann::json& detail);
// True when a row was deleted.
bool deleteItemOrigin(const data::VaultDbSession& tx, std::string_view itemId);

// ---- drafts (`asset_item_drafts`) ----
struct LiveDraft {
  int64_t updatedAt = 0;
  std::optional<int64_t> scheduledPublishAt;
};
// The item's draft when it is live (not discarded or published).
std::optional<LiveDraft> liveItemDraft(const data::VaultDbSession& session, std::string_view itemId);
void markItemDraftDiscarded(const data::VaultDbSession& tx, std::string_view itemId, int64_t at);

// ---- attachments (`asset_attachments`, `attachment_delegations`) ----
struct DeletedAttachment {
  std::string id;
  int64_t chunkCount = 0;  // its chunk blobs are "<id>.<index>", index from 0
};
// Deletes the item's attachment rows and their delegations; answers what was deleted.
std::vector<DeletedAttachment> deleteItemAttachmentRows(const data::VaultDbSession& tx, std::string_view itemId);

// ---- expiry schedules (`asset_expiry_schedules`) ----
// Upserts the item's row; a new row has reminders on, an existing one keeps its flag.
void upsertExpirySchedule(const data::VaultDbSession& tx, std::string_view itemId, std::string_view category,
                          std::string_view expiryDate, const std::optional<std::string>& documentType, int64_t now);
// True when a row was deleted.
bool deleteExpirySchedule(const data::VaultDbSession& tx, std::string_view itemId);
std::vector<std::string> listExpiryScheduleItemIds(const data::VaultDbSession& session);

}  // namespace obx::core::assets
