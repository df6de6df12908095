// The one place where a record of the unlocked vault is created, changed, moved between categories,
// trashed, restored, archived, unarchived, deleted for good and opened. A plain payload (field
// type id -> value) is checked, sealed under the record's own content key (which the vault key
// wraps), projected into its readable list preview and search blob, and written with its tags,
// search text and side rows in one transaction; events, activity rows and sync follow the commit.
//
// Errors carry catalogue texts of the current language ("assets.error.*" and the like); the writer
// check throws VaultReadOnlyError unchanged. A failure before or inside the transaction leaves
// nothing changed. The vault key never leaves the service.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/assets/asset_repository.h"
#include "core/assets/item_drafts.h"
#include "core/assets/item_presentation.h"
#include "core/assets/item_side_tables.h"
#include "core/assets/links_and_origins.h"
#include "core/codec/attachment_crypto.h"
#include "core/data/blob_store.h"
#include "core/data/vault_sql_client.h"
#include "core/events/activity_log.h"
#include "core/events/bus.h"
#include "core/events/writer.h"
#include "core/keys/key_derivation.h"
#include "core/sync/sync_recorder.h"
#include "core/templates/category_template_store.h"

namespace obx::core::assets {

struct ItemOrigin {
  std::string source = "manual";
  Json detail = Json::object();
};

struct AssetItemPatch {
  std::optional<std::string> title;
  std::optional<Json> payload;
  std::optional<std::vector<std::string>> extraFieldTypes;
  std::optional<std::vector<std::string>> tagIds;
};

struct OpenedPayload {
  Json payload = Json::object();
  std::vector<std::string> extraFieldTypes;
};

struct DraftInput {
  std::string itemId;
  std::string category;
  std::string title;
  Json payload = Json::object();
  std::vector<std::string> extraFieldTypes;
  std::optional<int64_t> scheduledPublishAt;
};

// One record of a batch of creations.
struct NewAssetItem {
  std::string category;
  std::string title;
  Json payload = Json::object();
  std::vector<std::string> tagIds;
  std::vector<std::string> extraFieldTypes;
  ItemOrigin origin;
};

// What became of one record of a batch: the record made, or the coded error that refused it.
struct CreateOutcome {
  std::optional<AssetItem> item;
  std::string errorCode;
  std::string errorMessage;
};

// What the linked-items panel lists: the other end of one link.
struct LinkedItem {
  std::string id;
  std::string title;
  std::string category;
  std::string linkId;
  nlohmann::json toJson() const;
};

// At most this many links per item, counted over both ends.
inline constexpr int64_t kItemLinkLimit = 10;

struct ExpiryRebuildResult {
  int64_t indexed = 0;
  int64_t removed = 0;
};

// What the service needs of the engine.
struct AssetItemServiceContext {
  data::VaultSqlClient& sql;
  events::VaultEventBus& bus;
  events::SecurityActivityLog& activity;
  const events::WriterElection& writer;
  templates::CategoryTemplateStore& templates;
  // The sync bookkeeping, written in each change's own transaction.
  const sync::SyncRecorder& sync;
  std::function<std::optional<std::string>()> activeVault;
  // The unlocked vault's key, or null when locked.
  std::function<const keys::AesKey*()> vaultKey;
  std::function<int64_t()> clock;
  std::function<std::string()> newId;
  // Filled by the reminder code; nothing until then.
  std::function<void(const std::string& vaultId)> rescheduleExpiryReminders;
  // The vault's blob store, where deleted attachments' chunks are removed after their rows went.
  const data::BlobStore* blobs = nullptr;
  // Told before the AssetItemUpdated of a category change, which names only the new category: the
  // vault, the item and the category it leaves (the list's counts move it from there).
  std::function<void(const std::string& vaultId, const std::string& itemId, const std::string& from)>
      categoryChanging;
};

class AssetItemService {
 public:
  explicit AssetItemService(AssetItemServiceContext context) : ctx_(std::move(context)) {}

  AssetItem createAssetItem(std::string_view category, std::string_view title, const Json& payload,
                            const std::vector<std::string>& tagIds = {},
                            const std::vector<std::string>& extraFieldTypes = {}, const ItemOrigin& origin = {});
  // Each record as createAssetItem makes it, the whole batch in one transaction: a record refused by
  // its checks or its writes is reported in its place and leaves nothing of itself; the others are
  // stored. Events, reminders and sync follow the commit. Only a locked or read-only vault or a failed
  // commit fails the call, and then nothing is stored.
  std::vector<CreateOutcome> createAssetItems(const std::vector<NewAssetItem>& items);
  void updateAssetItem(std::string_view id, const AssetItemPatch& patch);
  AssetItem changeAssetItemCategory(std::string_view id, std::string_view target);
  void trashAssetItem(std::string_view id);
  void deleteAssetItem(std::string_view id) { trashAssetItem(id); }
  AssetItem restoreAssetItem(std::string_view id);
  void archiveAssetItem(std::string_view id);
  AssetItem unarchiveAssetItem(std::string_view id);
  void permanentDeleteAssetItem(std::string_view id);
  int64_t emptyTrash();

  OpenedPayload decryptAssetPayloadWithExtras(const AssetItem& item);
  Json decryptAssetPayload(const AssetItem& item) { return decryptAssetPayloadWithExtras(item).payload; }
  // The active vault's record of that id ("assets.error.notFound" when there is none).
  AssetItem getActiveAssetItem(std::string_view id);
  // The unlocked vault's id ("assets.error.vaultLocked" when none is).
  std::string getActiveAssetItemVault();
  CategoryMigrationResult migratePayloadToCategory(std::string_view from, std::string_view to, const Json& payload,
                                                   const std::vector<std::string>& extraFieldTypes = {});

  // ---- drafts (item_draft_service.cpp) ----
  // A draft is sealed under its own content key (kept across saves of the live draft), never the
  // item's; publishing moves the draft's sealed payload and key wrap into the item.
  // The saved draft, or nothing when its schedule was already due and it was published at once.
  std::optional<AssetItemDraft> saveAssetItemDraft(const DraftInput& input);
  AssetItem publishAssetItemDraft(std::string_view itemId, std::string_view source);
  void discardAssetItemDraft(std::string_view itemId);
  // For the permanent deletion of an item: no event, no activity row, no sync run.
  void discardDraftQuietly(const std::string& vaultId, std::string_view itemId);
  // Only the writer publishes scheduled drafts; true when it published.
  bool publishScheduledDraftIfDue(std::string_view itemId);
  OpenedPayload decryptAssetItemDraft(const AssetItemDraft& draft);

  // ---- origins (item_draft_service.cpp) ----
  void recordItemOrigin(const std::string& vaultId, std::string_view itemId, const ItemOrigin& origin);
  // After a change of category: notes the old category once, creating a "manual" origin if none.
  void markOriginMigratedFrom(const std::string& vaultId, std::string_view itemId, std::string_view oldCategory);
  void deleteItemOriginWithTombstones(const std::string& vaultId, std::string_view itemId);

  // ---- links between two items (item_link_service.cpp) ----
  // The pair's existing link unchanged, else a new one (AssetItemLinkCreated after the commit).
  // Refuses a self link, a missing item and an item already holding kItemLinkLimit links.
  AssetItemLink createItemLink(std::string_view a, std::string_view b);
  // "Link not found." when the link is gone (for instance removed by sync meanwhile).
  void removeItemLink(std::string_view linkId);
  // The other ends of the item's links, oldest link first; links to missing items are left out.
  std::vector<LinkedItem> listLinkedItems(std::string_view itemId);

  // Rebuilds the expiry schedules from the live items' payloads. Stops with "Reindex aborted"
  // when `aborted` answers true or the vault locks.
  ExpiryRebuildResult rebuildExpirySchedules(const std::string& vaultId, const std::function<bool()>& aborted = {},
                                             const std::function<void(int64_t done, int64_t total)>& onProgress = {});

 private:
  struct Open {
    std::string vaultId;
    data::VaultDbSession session;
  };
  Open openVault(bool write);
  // A record to create: checked, sealed and projected, not yet written.
  struct PreparedCreate {
    AssetItem item;
    ItemProjection projected;
    Json checked;
    std::vector<std::string> tags;
    ItemOrigin origin;
    std::optional<Json> expiry;  // the schedule's outcome once written
  };
  PreparedCreate prepareCreate(const Open& open, std::string_view category, std::string_view title,
                               const Json& payload, const std::vector<std::string>& tagIds,
                               const std::vector<std::string>& extraFieldTypes, const ItemOrigin& origin);
  // Inside the caller's transaction.
  void writeCreateInTx(const Open& open, PreparedCreate& prepared);
  // After the commit: tag and creation events, the expiry schedule's event.
  void publishCreated(const Open& open, const PreparedCreate& prepared);
  // The title as stored: surrounding white space trimmed.
  static std::string trimmed(std::string_view text);
  const keys::AesKey& requireKey();
  AssetItem requireItem(const Open& open, std::string_view id);
  // "program_pass_item" for an item bound to a program pass.
  static void refuseProgramPass(const data::VaultDbSession& session, std::string_view id);
  Json checkedPayload(const Json& payload);
  // Inside the caller's transaction; true when the row changed (a sync is then due).
  bool markOriginMigratedFromInTx(const data::VaultDbSession& tx, std::string_view itemId,
                                  std::string_view oldCategory, int64_t now);
  // Inside the caller's transaction: retires the live draft at `at` with its entity tombstone.
  void retireDraftInTx(const data::VaultDbSession& tx, const std::string& vaultId, std::string_view itemId, int64_t at);
  codec::SealedAssetPayload seal(std::string_view category, const Json& payload,
                                 const std::vector<std::string>& extras, const std::optional<AssetItem>& existing);
  // Under the content key `wrap` holds, or a new one without it.
  codec::SealedAssetPayload sealUnder(std::string_view category, const Json& payload,
                                      const std::vector<std::string>& extras,
                                      const std::optional<codec::ContentKeyWrap>& wrap);
  ItemProjection projection(std::string_view category, const Json& payload, const std::vector<std::string>& extras);
  // Inside the write's transaction: the schedule follows the payload's expiry date. Answers the
  // event to publish after the commit: the date when upserted, null when a row was deleted, nothing.
  std::optional<Json> syncExpirySchedule(const data::VaultDbSession& tx, const AssetItem& item, const Json& payload);
  void publishExpiry(const std::string& vaultId, const std::string& itemId, const std::optional<Json>& outcome);
  void reminders(const std::string& vaultId);
  // The steps every write ends with: reminders rescheduled, a sync when cloud sync is on.
  void afterChange(const std::string& vaultId);
  void writeTags(const data::VaultDbSession& tx, const std::string& itemId, const std::vector<std::string>& tagIds);

  AssetItemServiceContext ctx_;
};

}  // namespace obx::core::assets
