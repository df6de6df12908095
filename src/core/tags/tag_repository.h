// The tag tables of an open vault: tags, their assignments to records (items, contacts, inbox
// messages) and the record filter over assignments. Every function works on the session it is given,
// inside or outside a transaction; none opens a transaction except setEntityTags and updateVaultTag.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/data/vault_sql_client.h"

namespace obx::core::tags {

using Json = nlohmann::json;

inline constexpr std::string_view kEntityAssetItem = "asset_item";
inline constexpr std::string_view kEntitySecureContact = "secure_contact";
inline constexpr std::string_view kEntityInboxMessage = "inbox_message";
bool isTagEntityType(std::string_view entityType);

inline constexpr int64_t kMaxTagsPerVault = 200;
inline constexpr std::size_t kMaxTagsPerEntity = 20;

struct VaultTag {
  std::string id;
  std::string name;
  std::string nameNormalized;
  std::optional<std::string> color;
  int64_t createdAt = 0;
  int64_t updatedAt = 0;

  bool operator==(const VaultTag&) const = default;
  // {id, name, nameNormalized, color (null when none), createdAt, updatedAt}
  Json toJson() const;
};

struct TagUsage {
  int64_t assetItems = 0;
  int64_t secureContacts = 0;
  int64_t inboxMessages = 0;
  int64_t total() const { return assetItems + secureContacts + inboxMessages; }
  Json toJson() const;
};

// Rewrites the search text of one item inside the caller's transaction. The item code supplies it;
// the tag code calls it wherever an item's tag names change.
using AssetSearchTextRefresher = std::function<void(const data::VaultDbSession& tx, const std::string& assetItemId)>;

std::vector<VaultTag> listVaultTags(const data::VaultDbSession& s);  // by name, case-insensitive
std::optional<VaultTag> getVaultTagById(const data::VaultDbSession& s, std::string_view id);
std::optional<VaultTag> getVaultTagByNormalizedName(const data::VaultDbSession& s, std::string_view nameNormalized);
// The tags of `ids` in that order; unknown ids skipped; no query for an empty list.
std::vector<VaultTag> listTagsByIds(const data::VaultDbSession& s, const std::vector<std::string>& ids);
int64_t countVaultTags(const data::VaultDbSession& s);
void insertVaultTag(const data::VaultDbSession& s, const VaultTag& tag);

struct VaultTagUpdate {
  std::string name;
  std::string nameNormalized;
  std::optional<std::string> color;
  int64_t updatedAt = 0;
};
// One transaction: the update and, with a refresher, the search text of every item carrying the tag.
// `alsoInTx` runs inside the same transaction (the caller's bookkeeping).
void updateVaultTag(const data::VaultDbSession& s, std::string_view id, const VaultTagUpdate& update,
                    const AssetSearchTextRefresher* refreshSearchText, const std::function<void()>& alsoInTx = {});
// Assignments and pin go with the tag (foreign keys with cascade).
void deleteVaultTag(const data::VaultDbSession& s, std::string_view id);

std::vector<VaultTag> listTagsForEntity(const data::VaultDbSession& s, std::string_view entityType,
                                        std::string_view entityId);
// By assignment time, oldest first.
std::vector<std::string> listTagIdsForEntity(const data::VaultDbSession& s, std::string_view entityType,
                                             std::string_view entityId);
// Every given id present (an empty list when untagged); no query for an empty list.
std::map<std::string, std::vector<VaultTag>> listTagsForEntities(const data::VaultDbSession& s,
                                                                 std::string_view entityType,
                                                                 const std::vector<std::string>& entityIds);
// Items (entity type "asset_item") that carry the tag.
std::vector<std::string> listAssetItemIdsWithTag(const data::VaultDbSession& s, std::string_view tagId);

// Inside an open transaction: every assignment of the record replaced by one per distinct id, all
// with `now` as assignment time.
void replaceEntityTagsInTx(const data::VaultDbSession& tx, std::string_view entityType, std::string_view entityId,
                           const std::vector<std::string>& tagIds, int64_t now);
// One transaction: the replacement, for an item with a refresher its search text, and `alsoInTx`.
void setEntityTags(const data::VaultDbSession& s, std::string_view entityType, std::string_view entityId,
                   const std::vector<std::string>& tagIds, int64_t now,
                   const AssetSearchTextRefresher* refreshSearchText, const std::function<void()>& alsoInTx = {});
void unassignTag(const data::VaultDbSession& s, std::string_view tagId, std::string_view entityType,
                 std::string_view entityId);
void clearEntityTags(const data::VaultDbSession& s, std::string_view entityType, std::string_view entityId);

TagUsage countTagUsage(const data::VaultDbSession& s, std::string_view tagId);
// Tag id -> number of records of that type carrying it (tags without any are absent).
std::map<std::string, int64_t> countAssignmentsByTag(const data::VaultDbSession& s, std::string_view entityType);
// Tag id -> usage over all record types (tags without any are absent).
std::map<std::string, TagUsage> countUsageByTag(const data::VaultDbSession& s);
bool isTagAssigned(const data::VaultDbSession& s, std::string_view tagId, std::string_view entityType,
                   std::string_view entityId);
std::optional<int64_t> getTagAssignedAt(const data::VaultDbSession& s, std::string_view tagId,
                                        std::string_view entityType, std::string_view entityId);

// What sync reads and merges.
struct TagAssignment {
  std::string tagId;
  std::string entityType;
  std::string entityId;
  int64_t assignedAt = 0;
  bool operator==(const TagAssignment&) const = default;
};
std::vector<TagAssignment> listAllTagAssignments(const data::VaultDbSession& s);
std::vector<TagAssignment> listTagAssignmentsSince(const data::VaultDbSession& s, int64_t watermark);
std::vector<VaultTag> listVaultTagsUpdatedSince(const data::VaultDbSession& s, int64_t watermark);
void upsertVaultTagFromSync(const data::VaultDbSession& s, const VaultTag& tag);
void upsertTagAssignmentFromSync(const data::VaultDbSession& s, const TagAssignment& assignment);

// A condition on a record id column: the record carries any (tagMatch "any", the default) or all
// ("all") of the ids. Empty ids are dropped; nothing when none is left. `idColumn` is the caller's
// column name (letters, digits, "_" and "." only; anything else throws). Parameters in placeholder
// order: the entity type, the ids, then for "all" their number.
struct TagFilterSql {
  std::string sql;
  Json params = Json::array();
};
std::optional<TagFilterSql> buildTagFilterSql(std::string_view entityType, std::string_view idColumn,
                                              const std::vector<std::string>& tagIds,
                                              std::string_view tagMatch = "any");

}  // namespace obx::core::tags
