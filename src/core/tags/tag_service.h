// The tag service every screen calls: tags of the active vault created on demand, renamed and
// recoloured, deleted and assigned to records, with their events and the sync hooks. Reads need an
// unlocked active vault ("assets.error.vaultLocked" otherwise); writes also need the writer role.
// A change of an item's tag names rewrites its search text in the same transaction (through the
// refresher the item code provides).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/data/vault_sql_client.h"
#include "core/events/bus.h"
#include "core/events/writer.h"
#include "core/sync/sync_recorder.h"
#include "core/tags/tag_repository.h"

namespace obx::core::tags {

// The sync neighbours of tag writes; each may be empty (sync off).

// What the tag and quick-access services need of the engine.
struct TagServiceContext {
  data::VaultSqlClient& sql;
  events::VaultEventBus& bus;
  const events::WriterElection& writer;
  std::function<std::optional<std::string>()> activeVault;
  std::function<int64_t()> clock;
  std::function<std::string()> newId;
  // The sync bookkeeping, written in each change's own transaction; none when null (tools and
  // tests that only read).
  const sync::SyncRecorder* sync = nullptr;
};

// The active vault's database: "assets.error.vaultLocked" without one; with `write`, also the
// writer role of that vault.
struct OpenVault {
  std::string vaultId;
  data::VaultDbSession session;
};
OpenVault openActiveVault(const TagServiceContext& context, bool write);

inline constexpr std::array<std::string_view, 3> kTagSuggestionSlugs = {"expiring-soon", "possible-duplicate",
                                                                        "needs-review"};

class TagService {
 public:
  explicit TagService(TagServiceContext context);

  // The item code plugs in its search-text rewrite once it exists; until then nothing is rewritten.
  void setSearchTextRefresher(AssetSearchTextRefresher refresher) { refreshSearchText_ = std::move(refresher); }

  const TagServiceContext& context() const { return ctx_; }

  std::vector<VaultTag> listVaultTagsForActiveVault();
  std::vector<VaultTag> listEntityTags(std::string_view entityType, std::string_view entityId);
  std::vector<std::string> getEntityTagIds(std::string_view entityType, std::string_view entityId);
  // The tag of that name (spelled as first created), else a new one with the colour; throws the
  // name rule's catalogue text, "tags.error.limitVault" at 200 tags, or a colour error.
  VaultTag ensureTagByName(std::string_view name, const std::optional<std::string>& color);
  // Colour: the given one, else the stored one. "tags.error.notFound", "tags.error.duplicateName".
  VaultTag renameTag(std::string_view id, std::string_view name, const std::optional<std::string>& color);
  // The items that carried the tag get their search text rewritten in the same transaction.
  void deleteTag(std::string_view id);
  // Replaces the record's tags (duplicates count once); more than 20 throws "tags.error.limitEntity";
  // an unknown tag id throws "tags.error.notFound". Publishes one event per added and removed id,
  // nothing when the set is unchanged.
  void assignEntityTags(std::string_view entityType, std::string_view entityId, const std::vector<std::string>& tagIds);
  // Drops every assignment of a record without events (the record is going away).
  void clearEntityTagsInVault(std::string_view entityType, std::string_view entityId);
  TagUsage countTagUsageInVault(std::string_view tagId);
  std::map<std::string, int64_t> countAssignmentsByTagInVault(std::string_view entityType);

  // Whether to offer the suggested tag `slug` on an item: false when `enabled` is false or the pair
  // was dismissed; otherwise the tag named by the slug is ensured and true returned when the item
  // does not carry it yet.
  bool shouldSuggestTag(std::string_view assetItemId, std::string_view slug, bool enabled);
  void dismissTagSuggestion(std::string_view assetItemId, std::string_view slug);
  // Older dismissals kept by the page: each id without a row gets one now.
  void importTagSuggestionDismissals(std::string_view slug, const std::vector<std::string>& assetItemIds);

 private:
  OpenVault openForRead() const { return openActiveVault(ctx_, false); }
  OpenVault openForWrite() const { return openActiveVault(ctx_, true); }
  const AssetSearchTextRefresher* refresher() const { return refreshSearchText_ ? &refreshSearchText_ : nullptr; }
  // Inside the change's transaction: a change for the next batch.
  void recordChange(const OpenVault& open) const;

  TagServiceContext ctx_;
  AssetSearchTextRefresher refreshSearchText_;
};

// Throws unless the entity type is one that carries tags.
void requireTagEntityType(std::string_view entityType);
// Throws unless the colour is "#" and six hexadecimal digits.
void requireTagColor(std::string_view color);

}  // namespace obx::core::tags
