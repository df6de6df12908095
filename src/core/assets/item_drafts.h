// The drafts of records: one row per item in `asset_item_drafts`, live while `dat` is null; a
// publish or a discard retires it (sets `dat`, clears the schedule) and a later save revives it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/data/vault_sql_client.h"

namespace obx::core::assets {

struct AssetItemDraft {
  std::string itemId;
  std::string category;
  std::string title;
  std::string encryptedPayload;
  std::string iv;
  std::optional<std::string> payloadCekWrapCiphertext;
  std::optional<std::string> payloadCekWrapIv;
  int64_t updatedAt = 0;
  std::optional<int64_t> scheduledPublishAt;
  std::optional<int64_t> discardedAt;
  bool operator==(const AssetItemDraft&) const = default;
};

// "draft" without a schedule, "scheduled" before it, "ready" at or after it.
std::string itemDraftState(const AssetItemDraft& draft, int64_t now);
// A schedule is set and `now` is at or past it.
bool isItemDraftDue(const AssetItemDraft& draft, int64_t now);

std::optional<AssetItemDraft> getItemDraft(const data::VaultDbSession& s, std::string_view itemId);
// Every column written; a retired row comes back to life.
void upsertItemDraft(const data::VaultDbSession& s, const AssetItemDraft& draft);
inline void upsertItemDraftFromSync(const data::VaultDbSession& s, const AssetItemDraft& draft) {
  upsertItemDraft(s, draft);
}
void discardItemDraft(const data::VaultDbSession& s, std::string_view itemId, int64_t at);
std::vector<AssetItemDraft> listItemDrafts(const data::VaultDbSession& s);  // newest first
std::vector<AssetItemDraft> listItemDraftsUpdatedSince(const data::VaultDbSession& s, int64_t watermark);
// Item id -> state, for the items with a live draft; no query for an empty list.
std::map<std::string, std::string> getItemDraftStates(const data::VaultDbSession& s,
                                                      const std::vector<std::string>& itemIds, int64_t now);

}  // namespace obx::core::assets
